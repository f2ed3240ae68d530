#include "telemetry/telemetry_transport.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "foundation/installer_log.h"
#include "platform/http_client.h"
#include "platform/response_too_large_error.h"
#include "platform/worker.h"

namespace {

// Whether the answer's "code" is zero. The value is never converted to an
// integer, so any number the server sends (1e300, -1e19) is safe: it is zero
// when it is false or a finite number whose integer part is 0.
bool answerCodeIsZero(const std::string& body)
{
    const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return false;
    const auto code = json.find("code");
    if (code == json.end()) return false;
    if (code->is_boolean()) return !code->get<bool>();
    if (code->is_number_integer()) return code->get<std::int64_t>() == 0;
    if (code->is_number_unsigned()) return code->get<std::uint64_t>() == 0;
    if (code->is_number_float()) {
        const double value = code->get<double>();
        return std::isfinite(value) && std::fabs(value) < 1.0;
    }
    return false;
}

}  // namespace

namespace TelemetryTransport {

QCoro::Task<void> send(std::string body, TelemetryConfiguration configuration, std::string eventName)
{
    // Named, not a temporary: g++ 12 would destroy a temporary closure twice inside co_await.
    auto exchange = [body = std::move(body), configuration = std::move(configuration),
                     eventName = std::move(eventName)] {
        sendWithoutCallerCancellation(body, configuration, eventName);
    };
    co_await platform::runOnWorker(exchange, platform::Priority::utility);
}

void sendWithoutCallerCancellation(const std::string& body, const TelemetryConfiguration& configuration,
                                   const std::string& eventName)
{
    platform::HttpRequest request;
    request.url = configuration.endpoint;
    request.method = "POST";
    request.body = body;
    request.headers = {
        {"Content-Type", "application/plaintext"},
        {"appid", configuration.appId},
        {"compress", "none"},
        {"TA-Integration-Type", "Quillbox-Mac-Downloader"},
        {"TA-Integration-Version", "1.0"},
        {"TA-Integration-Count", "1"},
    };
    request.idleTimeout = configuration.transportTimeout;
    request.totalTimeout = configuration.transportTimeout;
    request.maxBodyBytes = kAnswerMaxBodyBytes;

    const std::string prefix = "Telemetry event=" + eventName;
    platform::HttpResponse response;
    try {
        response = platform::performHttpRequest(request);
    } catch (const platform::ResponseTooLargeError& tooLarge) {
        // Judged by its status as any answer; with no body kept, a 2xx one
        // holds no code 0.
        response.head = tooLarge.head();
    } catch (...) {
        // Any loading failure (the error itself is not logged); the event is lost.
        InstallerLog::write(prefix + " transport=request-error");
        return;
    }
    if (response.head.statusCode < 200 || response.head.statusCode > 299) {
        InstallerLog::write(prefix + " transport=http-error");
        return;
    }
    InstallerLog::write(prefix + " transport=OK code=" + (answerCodeIsZero(response.body) ? "0" : "nonzero"));
}

}  // namespace TelemetryTransport
