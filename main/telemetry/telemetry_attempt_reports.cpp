// The start and result events of an attempt and their once-only rules.
#include <algorithm>
#include <cctype>

#include "foundation/installer_log.h"
#include "platform/json_writer.h"
#include "platform/uuid.h"
#include "telemetry/event_time.h"
#include "telemetry/telemetry_attempt.h"
#include "telemetry/telemetry_transport.h"

namespace {

constexpr std::string_view kStartEvent = "quillbox_downloader_start";
constexpr std::string_view kResultEvent = "quillbox_downloader_result";

std::string lowerCasedUuid()
{
    std::string text = platform::uuidString();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The request body: an array holding the one event object.
std::string encodeEvent(std::string_view eventName, const std::string& sessionId,
                        const TelemetryProperties& properties)
{
    // Each event gets its own "#uuid", while "#distinct_id" is the session id and so ties the
    // start and result of one attempt together. "#time" is the moment of encoding, not the start
    // of the attempt.
    platform::JsonWriter writer;
    writer.beginArray().beginObject();
    writer.field("#type", "track")
        .field("#time", eventTimeText(std::chrono::system_clock::now()))
        .field("#distinct_id", sessionId)
        .field("#uuid", lowerCasedUuid())
        .field("#event_name", eventName);
    writer.key("properties").beginObject();
    for (const auto& [key, value] : properties) {
        writer.key(key);
        // The visit picks the writer's overload by the type held, so integers are passed as
        // integers and not as text.
        std::visit([&writer](const auto& v) { writer.value(v); }, value);
    }
    writer.endObject().endObject().endArray();
    return writer.str();
}

}  // namespace

QCoro::Task<void> TelemetryAttempt::reportStart()
{
    // Flag first, before any suspension: a second report started meanwhile sends nothing.
    if (startReported_) co_return;
    startReported_ = true;
    co_await report(std::string(kStartEvent), commonProperties_);
}

QCoro::Task<void> TelemetryAttempt::reportSuccess()
{
    // Success names the completed stage itself; the other two outcomes report the stage last given
    // to setStage.
    co_await reportResult(TelemetryResult::success, TelemetryStage::completed, std::nullopt);
}

QCoro::Task<void> TelemetryAttempt::reportFailure()
{
    co_await reportResult(TelemetryResult::failed, stage_, std::nullopt);
}

QCoro::Task<void> TelemetryAttempt::reportCancellation()
{
    co_await reportResult(TelemetryResult::cancelled, stage_, "user_cancelled");
}

QCoro::Task<void> TelemetryAttempt::reportResult(TelemetryResult result, TelemetryStage stage,
                                                 std::optional<std::string> cancelReason)
{
    // Whichever outcome is reported first wins. The flag is set before the first co_await, so a
    // cancellation arriving while a failure is being sent returns here and leaves the timers
    // alone.
    if (resultReported_) co_return;
    resultReported_ = true;
    // Must precede the gathering below: a phase still running when the attempt ends gets its
    // duration up to now, and one never begun stays without.
    endDownload();
    endInstall();

    TelemetryProperties properties = commonProperties_;
    const auto add = [&properties](std::string key, TelemetryValue value) {
        properties.emplace_back(std::move(key), std::move(value));
    };
    // Tests presence, not value: 0 downloaded bytes is written, while an unset optional leaves its
    // key out altogether.
    const auto addIfSet = [&add](const char* key, const auto& value) {
        if (value) add(key, *value);
    };
    add("result", std::string(rawValue(result)));
    add("stage", stage.rawValue());
    // A cancellation reports 0 whatever its stage; success and failure take the code of their
    // stage.
    add("exit_code", result == TelemetryResult::cancelled ? 0 : stage.exitCode());
    add("total_duration_ms", duration(startedAt_));
    add("installation_type", installationType_);
    add("version_relation", versionRelation(installedVersion_, targetVersion_, installationType_));
    add("payload_source", payloadSource_);
    add("install_location_type", installLocationType_);
    addIfSet("installed_version", installedVersion_);
    addIfSet("cancel_reason", cancelReason);
    addIfSet("network_error_category", networkErrorCategory_);
    addIfSet("http_status", httpStatus_);
    addIfSet("downloaded_bytes", downloadedBytes_);
    addIfSet("payload_size_bytes", payloadSizeBytes_);
    addIfSet("target_version", targetVersion_);
    addIfSet("download_duration_ms", downloadDurationMilliseconds_);
    addIfSet("install_duration_ms", installDurationMilliseconds_);
    co_await report(std::string(kResultEvent), std::move(properties));
}

// The parameters are taken by value so that they live in the coroutine's frame and outlast the
// caller's own strings during the send.
QCoro::Task<void> TelemetryAttempt::report(std::string eventName, TelemetryProperties properties)
{
    // The caller may drop the record while the event is on its way.
    const auto self = shared_from_this();
    std::string body;
    try {
        body = encodeEvent(eventName, sessionId_, properties);
    } catch (const platform::JsonEncodingError&) {
        // The event is given up, not retried: the once-only flag was set before this point and
        // stays set.
        InstallerLog::write("Telemetry event=" + eventName + " status=encoding-error");
        co_return;
    }
    co_await TelemetryTransport::send(std::move(body), configuration_, std::move(eventName));
}
