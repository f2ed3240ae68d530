#pragma once

#include <string>
#include <variant>

// Why an install location was chosen: an app with a supported identifier at a
// recorded location, a vacant recorded location (with the region of the file
// that recorded it), or the default location.
class InstallationDestinationEvidence {
public:
    struct ExistingApp {
        std::string bundleId;
    };
    struct PersistedVacantPath {
        std::string region;
    };
    struct DefaultLocation {};
    using Value = std::variant<ExistingApp, PersistedVacantPath, DefaultLocation>;

    static InstallationDestinationEvidence existingApp(std::string bundleId)
    {
        return InstallationDestinationEvidence(ExistingApp{std::move(bundleId)});
    }
    static InstallationDestinationEvidence persistedVacantPath(std::string region)
    {
        return InstallationDestinationEvidence(PersistedVacantPath{std::move(region)});
    }
    static InstallationDestinationEvidence defaultLocation()
    {
        return InstallationDestinationEvidence(DefaultLocation{});
    }

    // The case and its payload: std::get_if<ExistingApp>(&evidence.value()) etc.
    const Value& value() const { return value_; }

private:
    explicit InstallationDestinationEvidence(Value value) : value_(std::move(value)) {}
    Value value_;
};
