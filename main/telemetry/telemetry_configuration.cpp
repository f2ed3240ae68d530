#include "telemetry/telemetry_configuration.h"

#include <array>
#include <nlohmann/json.hpp>

#include "foundation/installer_log.h"
#include "platform/bundle.h"
#include "platform/file_contents.h"
#include "platform/home_directory.h"
#include "platform/url_components.h"
#include "telemetry/decimal_integer.h"

namespace {

constexpr std::string_view kOptOutFile = ".quillbox/quillbox.json";
constexpr std::string_view kBundlePrefix = "QBTelemetry";

// An endpoint we may post events to: it parses, its scheme is exactly "https"
// as written, and it carries no user, password, query or fragment, not even
// an empty one ("https://@host/", "…?").
bool isAcceptableEndpoint(const std::string& text)
{
    const auto url = platform::parseUrl(text);
    return url && url->scheme == "https" && !url->user && !url->password && !url->query && !url->fragment;
}

std::optional<std::string> nonEmptyInfoString(std::string_view key)
{
    auto value = platform::Bundle::main().infoString(key);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// The bundle's time-out for an exchange, the program's own when it sets none,
// or none when what it sets is not a string of whole milliseconds from 1 to
// the maximum.
std::optional<std::chrono::milliseconds> transportTimeout()
{
    const platform::PropertyList& info = platform::Bundle::main().info();
    if (!info.contains("QBTelemetryTimeout")) return TelemetryConfiguration::kDefaultTransportTimeout;
    const auto text = info.string("QBTelemetryTimeout");
    if (!text) return std::nullopt;
    const auto milliseconds = parseDecimalInt64(*text);
    if (!milliseconds || *milliseconds < 1 ||
        *milliseconds > TelemetryConfiguration::kMaximumTransportTimeout.count())
        return std::nullopt;
    return std::chrono::milliseconds(*milliseconds);
}

std::optional<TelemetryConfiguration> bundledConfiguration()
{
    auto endpoint = platform::Bundle::main().infoString("QBTelemetryURL");
    if (!endpoint || !isAcceptableEndpoint(*endpoint)) return std::nullopt;
    auto appId = nonEmptyInfoString("QBTelemetryAppID");
    if (!appId) return std::nullopt;
    auto version = nonEmptyInfoString("QBTelemetryVersion");
    if (!version) return std::nullopt;
    auto channel = TelemetryConfiguration::channelValues(kBundlePrefix);
    if (!channel) return std::nullopt;
    const auto timeout = transportTimeout();
    if (!timeout) return std::nullopt;
    return TelemetryConfiguration{std::move(*endpoint), std::move(*appId), std::move(*version),
                                  std::move(*channel), *timeout};
}

}  // namespace

std::optional<TelemetryConfiguration> TelemetryConfiguration::load()
{
    if (!userAllowsAnalytics()) {
        InstallerLog::write("Telemetry disabled by analytics.enabled");
        return std::nullopt;
    }
    auto configuration = bundledConfiguration();
    if (!configuration)
        InstallerLog::write("Telemetry disabled because its bundled configuration is invalid");
    return configuration;
}

bool TelemetryConfiguration::userAllowsAnalytics()
{
    std::filesystem::path home;
    try {
        home = platform::homeDirectory();
    } catch (const std::exception&) {
        return true;  // no home directory, so no file that could opt out
    }
    std::string contents;
    try {
        contents = platform::readFileContents(home / kOptOutFile);
    } catch (const std::filesystem::filesystem_error&) {
        return true;  // missing, unreadable, a directory
    }

    const auto json = nlohmann::json::parse(contents, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return true;
    const auto analytics = json.find("analytics");
    if (analytics == json.end() || !analytics->is_object()) return true;
    const auto enabled = analytics->find("enabled");
    if (enabled == analytics->end()) return true;
    if (enabled->is_boolean()) return enabled->get<bool>();
    // A number that is exactly 0 or 1 stands for a boolean too.
    if (enabled->is_number()) {
        const double number = enabled->get<double>();
        if (number == 0) return false;
        if (number == 1) return true;
    }
    return true;
}

std::optional<std::map<std::string, std::int64_t>> TelemetryConfiguration::channelValues(
    std::string_view prefix)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> suffixes{{
        {"Tid1", "tid1"},
        {"Tid2", "tid2"},
        {"Tod1", "tod1"},
        {"Tod2", "tod2"},
    }};
    std::map<std::string, std::int64_t> values;
    const platform::Bundle bundle = platform::Bundle::main();
    for (const auto& [suffix, name] : suffixes) {
        const auto text = bundle.info().string(std::string(prefix) + std::string(suffix));
        if (!text) return std::nullopt;
        const auto number = parseDecimalInt64(*text);
        if (!number) return std::nullopt;
        values.emplace(name, *number);
    }
    return values;
}
