#include "telemetry/telemetry_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "support/https_test_server.h"
#include "support/patient_timeout.h"
#include "telemetry_test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string kEvent = "quillbox_downloader_start";

class TelemetryTransportTest : public testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<qb::test::HttpsTestServer>(); }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override { server->clearRequests(); }

    static TelemetryConfiguration configurationFor(std::string endpoint, std::chrono::milliseconds timeout)
    {
        return {std::move(endpoint),
                "app-xyz",
                "2.4.1",
                {{"tid1", 0}, {"tid2", 0}, {"tod1", 0}, {"tod2", 0}},
                timeout};
    }

    // Sends `body` to `endpoint` and returns the log lines it wrote. Only the
    // tests of the time-out itself give the exchange the program's own.
    static std::vector<std::string> send(const std::string& endpoint, const std::string& body = "[{}]",
                                         std::chrono::milliseconds timeout = qb::test::kPatientTimeout)
    {
        qb::test::LogCapture log;
        qb::test::runTask([&](platform::CancellationToken) -> QCoro::Task<void> {
            co_await TelemetryTransport::send(body, configurationFor(endpoint, timeout), kEvent);
        });
        return log.messages();
    }

    static std::unique_ptr<qb::test::HttpsTestServer> server;
};

std::unique_ptr<qb::test::HttpsTestServer> TelemetryTransportTest::server;

// A loopback port that accepts connections (the kernel completes them) but
// never speaks, so even the TLS handshake never ends. Closed with the object.
class MuteListener {
public:
    MuteListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
    }
    ~MuteListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

TEST_F(TelemetryTransportTest, AnswerCodeDecidesBetweenTheTwoOkLines)
{
    const std::string ok = "Telemetry event=" + kEvent + " transport=OK code=";
    const std::vector<std::tuple<int, std::string, std::string>> cases{
        {200, R"({"code":0})", "0"},
        {200, R"({"code":0,"msg":"fine"})", "0"},
        {200, R"({"code":0.5})", "0"},
        {200, R"({"code":-0.5})", "0"},
        {200, R"({"code":-0.0})", "0"},
        {200, R"({"code":false})", "0"},
        {201, R"({"code":0})", "0"},
        {299, R"({"code":0})", "0"},
        {200, R"({"code":1})", "nonzero"},
        {200, R"({"code":-1.5})", "nonzero"},
        {200, R"({"code":true})", "nonzero"},
        // Numbers no integer holds: never converted, still just nonzero.
        {200, R"({"code":1e300})", "nonzero"},
        {200, R"({"code":-1e300})", "nonzero"},
        {200, R"({"code":1e19})", "nonzero"},
        {200, R"({"code":18446744073709551616})", "nonzero"},
        {200, R"({"code":1e400})", "nonzero"},
        {200, R"({"code":"0"})", "nonzero"},
        {200, R"({"code":null})", "nonzero"},
        {200, R"({"msg":"no code"})", "nonzero"},
        {200, R"([{"code":0}])", "nonzero"},
        {200, "not json", "nonzero"},
        {200, "", "nonzero"},
        {204, "", "nonzero"},
    };
    for (const auto& [status, body, outcome] : cases) {
        server->route("/events", status, body);
        EXPECT_EQ(send(server->url("/events")), std::vector<std::string>{ok + outcome})
            << status << " " << body;
    }
}

TEST_F(TelemetryTransportTest, OtherStatusesAreHttpErrorsAndNothingIsRetried)
{
    for (const int status : {404, 500, 302, 304}) {
        server->clearRequests();
        server->route("/events", status, R"({"code":0})");
        EXPECT_EQ(send(server->url("/events")),
                  std::vector<std::string>{"Telemetry event=" + kEvent + " transport=http-error"})
            << status;
        EXPECT_EQ(server->requests().size(), 1u) << status;
    }
}

TEST_F(TelemetryTransportTest, LoadingFailuresAreRequestErrors)
{
    const std::string line = "Telemetry event=" + kEvent + " transport=request-error";
    int closedPort;
    {
        MuteListener listener;  // a free port, closed again below
        closedPort = listener.port();
    }
    EXPECT_EQ(send("https://127.0.0.1:" + std::to_string(closedPort) + "/events"),
              std::vector<std::string>{line});
    // A redirect to plain http is refused by the client.
    EXPECT_EQ(send(server->url("/redirect?to=/events&target=http")), std::vector<std::string>{line});
}

TEST_F(TelemetryTransportTest, PostsTheBodyWithTheSixHeadersInOrder)
{
    server->route("/events", 200, R"({"code":0})");
    const std::string body = R"([{"#type":"track","path":"a\/b"}])";
    send(server->url("/events"), body);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/events");
    EXPECT_EQ(requests[0].body, body);

    const std::vector<std::pair<std::string, std::string>> expected{
        {"Content-Type", "application/plaintext"},
        {"appid", "app-xyz"},
        {"compress", "none"},
        {"TA-Integration-Type", "Quillbox-Mac-Downloader"},
        {"TA-Integration-Version", "1.0"},
        {"TA-Integration-Count", "1"},
    };
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [name, value] : requests[0].headers)
        for (const auto& [wanted, unused] : expected)
            if (strcasecmp(name.c_str(), wanted.c_str()) == 0) ours.emplace_back(name, value);
    EXPECT_EQ(ours, expected);
    EXPECT_FALSE(requests[0].header("Expect"));
    EXPECT_FALSE(requests[0].header("Cookie"));
}

// The process's peak resident memory so far.
std::int64_t peakResidentBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::int64_t{usage.ru_maxrss} * 1024;
}

TEST_F(TelemetryTransportTest, AnswerPastItsBoundIsNotReadOnAndReportsNoCodeZero)
{
    const std::string prefix = "Telemetry event=" + kEvent + " transport=";
    const auto bound = static_cast<std::size_t>(TelemetryTransport::kAnswerMaxBodyBytes);
    const std::string fits = R"({"code":0})" + std::string(bound - 10, ' ');
    server->route("/fits", 200, fits);
    server->route("/over", 200, fits + " ");
    // Without end, as far as the exchange can tell: reading on would meet the
    // time-out (a request error) or the memory bound below.
    const std::string endless = "/bytes?length=0&size=" + std::to_string(std::int64_t{1} << 50);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/fits", "OK code=0"},
        {"/over", "OK code=nonzero"},
        {endless, "OK code=nonzero"},
        {endless + "&status=500", "http-error"},  // judged by its status first, as any answer
    };
    const auto peakBefore = peakResidentBytes();
    for (const auto& [path, outcome] : cases) {
        server->clearRequests();
        EXPECT_EQ(send(server->url(path)), std::vector<std::string>{prefix + outcome}) << path;
        EXPECT_EQ(server->requests().size(), 1u) << path;
    }
    // Reading on until the time-out would have held hundreds of megabytes.
    EXPECT_LT(peakResidentBytes() - peakBefore, std::int64_t{64} << 20);
}

// With the program's own time-out. The bounds are wide on both sides, so a
// busy machine cannot move the verdict: a request error long before the
// time-out, or none for many times its length.
TEST_F(TelemetryTransportTest, SilentEndpointsAreGivenUpWithinTheTimeLimit)
{
    MuteListener mute;  // never completes the TLS handshake
    for (const std::string& endpoint :
         {server->url("/silent"), "https://127.0.0.1:" + std::to_string(mute.port()) + "/events"}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(send(endpoint, "[{}]", TelemetryTransport::kTimeout),
                  std::vector<std::string>{"Telemetry event=" + kEvent + " transport=request-error"});
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_GE(elapsed, TelemetryTransport::kTimeout / 2) << endpoint;
        EXPECT_LT(elapsed, TelemetryTransport::kTimeout + 30s) << endpoint;
    }
}

}  // namespace
