/*
 * Gathers what one install attempt learns and turns it into values its events can carry. create
 * takes the session id and start time, loads the configuration and yields no record without one;
 * the constructor then fixes the properties common to the start and result events. After that the
 * setters overwrite plain fields as the attempt advances, and a begin/end pair turns a stored
 * start into a duration through endTimer. Nothing here locks, so calls must stay on one thread.
 */
#include "telemetry/telemetry_attempt.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "platform/uuid.h"
#include "telemetry/decimal_integer.h"

namespace {

std::string lowerCased(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for a negative char value.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The attempt's own tracking ids when all four are usable, else the bundle's:
// the two sources are never mixed.
std::map<std::string, std::int64_t> chosenChannel(const std::optional<TelemetryAttempt::Channel>& channel,
                                                  const TelemetryConfiguration& configuration)
{
    if (channel) {
        std::map<std::string, std::int64_t> usable;
        // A text that does not parse leaves its key out: with one bad id among four the size is 3,
        // and the bundle's whole set is used.
        for (const auto& [key, text] : *channel)
            if (const auto number = parseDecimalInt64(text)) usable.emplace(key, *number);
        if (usable.size() == 4) return usable;
    }
    return configuration.defaultChannel;
}

TelemetryProperties makeCommonProperties(const std::string& sessionId, std::string_view region,
                                         std::string_view kind,
                                         const std::optional<TelemetryAttempt::Channel>& channel,
                                         const TelemetryConfiguration& configuration)
{
    // Only "enterprise" and "channel" are told apart; any other kind counts as personal edition
    // and "website". A "channel" kind is personal edition too.
    const bool enterprise = kind == "enterprise";
    const std::string edition = enterprise ? "enterprise" : "personal";
    const std::string downloaderType = kind == "channel" ? "channel" : enterprise ? "enterprise" : "website";
    const std::string oemId = enterprise ? "enterprise" : "0";
    const auto ids = chosenChannel(channel, configuration);
    // A key that is not in the map reads as 0, so the four id properties are present in every
    // event.
    const auto id = [&ids](const std::string& key) -> std::int64_t {
        const auto found = ids.find(key);
        return found == ids.end() ? 0 : found->second;
    };
    // The list is a vector, so this order is the order in the JSON. Result events append their own
    // properties after these.
    return {
        {"schema_version", std::int64_t{1}},
        {"session_id", sessionId},
        {"region", std::string(region)},
        {"product_edition", edition},
        {"downloader_type", downloaderType},
        {"oem_id", oemId},
        {"oemId", oemId},
        {"downloader_version", configuration.downloaderVersion},
        {"install_mode", std::string("interactive")},
        {"os", std::string("macos")},
        {"arch", std::string(TelemetryAttempt::runtimeArchitecture)},
        {"channel_source", std::string("build")},
        {"tid1", id("tid1")},
        {"tid2", id("tid2")},
        {"tod1", id("tod1")},
        {"tod2", id("tod2")},
    };
}

}  // namespace

std::shared_ptr<TelemetryAttempt> TelemetryAttempt::create(std::string_view region, std::string_view kind,
                                                           const std::optional<Channel>& channel)
{
    // The session and its start time come before the configuration is read.
    std::string sessionId = lowerCased(platform::uuidString());
    const Clock::time_point startedAt = Clock::now();
    auto configuration = TelemetryConfiguration::load();
    // Callers must expect null here: it means telemetry is off for this attempt.
    if (!configuration) return nullptr;
    // The constructor is private, so std::make_shared cannot reach it. The record must be owned by
    // a shared_ptr, since report calls shared_from_this.
    return std::shared_ptr<TelemetryAttempt>(new TelemetryAttempt(
        std::move(sessionId), startedAt, std::move(*configuration), region, kind, channel));
}

// Members are initialised in the order the class declares them. commonProperties_ reads sessionId_
// and configuration_, so it must stay declared after both.
TelemetryAttempt::TelemetryAttempt(std::string sessionId, Clock::time_point startedAt,
                                   TelemetryConfiguration configuration, std::string_view region,
                                   std::string_view kind, const std::optional<Channel>& channel)
    : configuration_(std::move(configuration)),
      sessionId_(std::move(sessionId)),
      startedAt_(startedAt),
      commonProperties_(makeCommonProperties(sessionId_, region, kind, channel, configuration_))
{
}

void TelemetryAttempt::setInstallationContext(std::string installationType,
                                              std::optional<std::string> installedVersion,
                                              std::string installLocationType)
{
    installationType_ = std::move(installationType);
    installedVersion_ = std::move(installedVersion);
    installLocationType_ = std::move(installLocationType);
}

void TelemetryAttempt::setNetworkFailure(std::string category, std::optional<std::int64_t> httpStatus,
                                         std::optional<std::int64_t> downloadedBytes,
                                         std::optional<std::int64_t> payloadSizeBytes)
{
    networkErrorCategory_ = std::move(category);
    httpStatus_ = httpStatus;
    // Replaces the byte counts as well: passing nullopt here erases counts set earlier.
    setTransferContext(downloadedBytes, payloadSizeBytes);
}

void TelemetryAttempt::setTransferContext(std::optional<std::int64_t> downloadedBytes,
                                          std::optional<std::int64_t> payloadSizeBytes)
{
    downloadedBytes_ = downloadedBytes;
    payloadSizeBytes_ = payloadSizeBytes;
}

// Clearing the start makes a second end harmless: reportResult ends both timers again, and a phase
// that was already measured keeps its value.
void TelemetryAttempt::endTimer(std::optional<Clock::time_point>& startedAt,
                                std::optional<std::int64_t>& duration)
{
    // Without a running timer an earlier measurement stays.
    if (!startedAt) return;
    // Qualified because the parameter named duration hides the static function.
    duration = TelemetryAttempt::duration(*startedAt);
    startedAt.reset();
}

std::int64_t TelemetryAttempt::duration(Clock::time_point start, Clock::time_point now)
{
    // Subtract in clock ticks (exact, overflow-checked), then truncate the
    // milliseconds toward zero; a clock set back gives 0.
    Clock::rep ticks = 0;
    // The difference overflows only when the two instants lie on opposite sides of the epoch and
    // very far apart; the comparison then tells which end to clamp to.
    if (__builtin_sub_overflow(now.time_since_epoch().count(), start.time_since_epoch().count(), &ticks))
        return now > start ? std::numeric_limits<std::int64_t>::max() : 0;
    const double milliseconds = std::chrono::duration<double, std::milli>(Clock::duration(ticks)).count();
    if (!(milliseconds > 0)) return 0;
    // As a double this literal rounds up to 2^63, one more than int64 holds, so equality must be
    // caught too: casting it would be undefined.
    if (milliseconds >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    // The cast drops the fraction: 1999.6 ms becomes 1999.
    return static_cast<std::int64_t>(milliseconds);
}
