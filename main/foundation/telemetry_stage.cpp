/*
 * Gives each install stage its name and exit code from one constant table, indexed by the enum
 * value for the accessors and searched by name in fromRawValue. A new stage needs a row at its
 * enum position and an entry in allCases, or the name search cannot find it.
 */
#include "foundation/telemetry_stage.h"

#include "foundation/widgets_prevention.h"

namespace {

struct StageInfo {
    std::string_view name;
    // Not unique: userCancelled and completed both give 0, so a stage cannot be recovered from its
    // code.
    std::int64_t exitCode;
};

// Indexed by TelemetryStage::Value.
constexpr std::array<StageInfo, 13> stageTable{{
    {"manifest_download", 10},
    {"manifest_parse", 12},
    {"disk_check", 14},
    {"payload_download", 15},
    {"payload_read", 16},
    {"payload_verify_hash", 18},
    {"payload_verify_signature", 41},
    {"install_state_check", 22},
    {"payload_lock", 33},
    {"installer_launch", 32},
    {"installer_execution", 31},
    {"user_cancelled", 0},
    {"completed", 0},
}};

}  // namespace

std::optional<TelemetryStage> TelemetryStage::fromRawValue(std::string_view rawValue)
{
    for (TelemetryStage stage : allCases()) {
        if (stageTable[stage.value()].name == rawValue) return stage;
    }
    return std::nullopt;
}

const std::array<TelemetryStage, 13>& TelemetryStage::allCases()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::array<TelemetryStage, 13> cases{
        manifestDownload,   manifestParse,          diskCheck,         payloadDownload, payloadRead,
        payloadVerifyHash,  payloadVerifySignature, installStateCheck, payloadLock,     installerLaunch,
        installerExecution, userCancelled,          completed,
    };
    return cases;
}

std::string TelemetryStage::rawValue() const { return std::string(stageTable[value_].name); }

std::int64_t TelemetryStage::exitCode() const { return stageTable[value_].exitCode; }
