// The analytics endpoint's answer to an event: the input is the raw response
// a loopback TLS server sends, read by the telemetry transport as the
// installer sends an event. Nothing is thrown, and the exchange leaves exactly
// one log line saying how it went. For a plain answer (HTTP/1.1, a status of
// 200 to 599 other than 204 and 304, only a Content-Length header and the body
// it announces) the line is the expected one: another status is an HTTP
// error, and a 2xx says code=0 exactly when the body is no longer than the
// transport reads and its "code" is false or a finite number whose integer
// part is 0.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/installer_log.h"
#include "fuzz_support.h"
#include "loopback_tls_server.h"
#include "telemetry/telemetry_transport.h"

namespace {

const std::string kEvent = "quillbox_downloader_start";

struct PlainAnswer {
    int status = 0;
    std::string body;
};

bool isDigits(std::string_view text)
{
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<PlainAnswer> plainAnswer(std::string_view response)
{
    constexpr std::string_view version = "HTTP/1.1 ", length = "\r\nContent-Length: ", end = "\r\n\r\n";
    if (!response.starts_with(version) || response.size() < version.size() + 4) return std::nullopt;
    const std::string_view status = response.substr(version.size(), 3);
    if (!isDigits(status) || response[version.size() + 3] != ' ') return std::nullopt;
    response.remove_prefix(version.size() + 4);
    const auto lineEnd = response.find("\r\n");
    if (lineEnd == std::string_view::npos) return std::nullopt;
    for (const char c : response.substr(0, lineEnd))  // the reason phrase
        if (c < 0x20 || c > 0x7e) return std::nullopt;
    response.remove_prefix(lineEnd);
    if (!response.starts_with(length)) return std::nullopt;
    response.remove_prefix(length.size());
    const auto headEnd = response.find(end);
    if (headEnd == std::string_view::npos || !isDigits(response.substr(0, headEnd))) return std::nullopt;
    const std::size_t bodySize = std::stoul(std::string(response.substr(0, headEnd)));
    response.remove_prefix(headEnd + end.size());
    const int code = std::stoi(std::string(status));
    if (response.size() != bodySize || code < 200 || code > 599 || code == 204 || code == 304)
        return std::nullopt;
    return PlainAnswer{code, std::string(response)};
}

// The rule as the transport documents it, on the value the JSON library reads.
bool codeIsZero(const std::string& body)
{
    const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object() || !json.contains("code")) return false;
    const auto& code = json.at("code");
    if (code.is_boolean()) return !code.get<bool>();
    if (!code.is_number()) return false;
    const double value = code.get<double>();
    return std::isfinite(value) && std::trunc(value) == 0;
}

// The log records written since the last call, their timestamps cut off.
std::vector<std::string> newLogRecords()
{
    static std::uintmax_t offset = 0;
    std::ifstream log(InstallerLog::url(), std::ios::binary);
    log.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::string> records;
    for (std::string line; std::getline(log, line);) {
        offset += line.size() + 1;
        const auto space = line.find(' ');
        records.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static qb::fuzz::LoopbackTlsServer server(qb::fuzz::scratch());
    static const TelemetryConfiguration configuration{
        server.url("/events"),
        "fuzz-app",
        "1.0.0",
        {{"tid1", 1000}, {"tid2", 2000}, {"tod1", 0}, {"tod2", 0}}};
    const std::string_view response = qb::fuzz::text(data, size);
    server.setResponse(response);

    // An empty event: the server reads no request body.
    const auto start = std::chrono::steady_clock::now();
    try {
        TelemetryTransport::sendWithoutCallerCancellation("", configuration, kEvent);
    } catch (...) {
        qb::fuzz::fail("nothing is thrown");
    }
    const bool timedOut = std::chrono::steady_clock::now() - start >= TelemetryTransport::kTimeout;

    const auto records = newLogRecords();
    qb::fuzz::check(records.size() == 1, "one log line");
    const std::string prefix = "Telemetry event=" + kEvent + " transport=";
    const std::string& line = records.front();
    qb::fuzz::check(line == prefix + "OK code=0" || line == prefix + "OK code=nonzero" ||
                        line == prefix + "http-error" || line == prefix + "request-error",
                    "a known outcome");

    const auto plain = plainAnswer(response);
    if (!plain || (timedOut && line == prefix + "request-error")) return 0;
    if (plain->status >= 300) {
        qb::fuzz::check(line == prefix + "http-error", "another status is an HTTP error");
        return 0;
    }
    const bool zero =
        std::ssize(plain->body) <= TelemetryTransport::kAnswerMaxBodyBytes && codeIsZero(plain->body);
    qb::fuzz::check(line == prefix + "OK code=" + (zero ? "0" : "nonzero"),
                    "a 2xx answer's code as documented");
    return 0;
}
