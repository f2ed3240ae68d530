/*
 * Pins down the fixed list of telemetry stages: their order, their names, and the exit code that
 * goes with each. The names are the identity of a stage, since lookup, equality and hashing all go
 * by them, while exit codes may repeat.
 */
#include "foundation/telemetry_stage.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace {

TEST(TelemetryStage, NamesAndExitCodesInOrder)
{
    // The order is that of allCases, not of the codes, which jump from 18 to 41 and back to 22.
    // Adding or moving a stage means changing this table too.
    const std::tuple<TelemetryStage, const char*, std::int64_t> table[] = {
        {TelemetryStage::manifestDownload, "manifest_download", 10},
        {TelemetryStage::manifestParse, "manifest_parse", 12},
        {TelemetryStage::diskCheck, "disk_check", 14},
        {TelemetryStage::payloadDownload, "payload_download", 15},
        {TelemetryStage::payloadRead, "payload_read", 16},
        {TelemetryStage::payloadVerifyHash, "payload_verify_hash", 18},
        {TelemetryStage::payloadVerifySignature, "payload_verify_signature", 41},
        {TelemetryStage::installStateCheck, "install_state_check", 22},
        {TelemetryStage::payloadLock, "payload_lock", 33},
        {TelemetryStage::installerLaunch, "installer_launch", 32},
        {TelemetryStage::installerExecution, "installer_execution", 31},
        {TelemetryStage::userCancelled, "user_cancelled", 0},
        {TelemetryStage::completed, "completed", 0},
    };
    // Asserted, because the loop indexes allCases by the table's positions.
    ASSERT_EQ(TelemetryStage::allCases().size(), std::size(table));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto& [stage, name, code] = table[i];
        EXPECT_EQ(TelemetryStage::allCases()[i], stage);
        EXPECT_EQ(stage.rawValue(), name);
        EXPECT_EQ(stage.exitCode(), code) << name;
        EXPECT_EQ(TelemetryStage::fromRawValue(name), stage) << name;
    }
}

TEST(TelemetryStage, OnlyExactNamesMakeAStage)
{
    // Lookup does not trim, fold case or accept near spellings.
    for (const char* name :
         {"Completed", "COMPLETED", " completed", "completed ", "", "payload-read", "user_canceled"})
        EXPECT_FALSE(TelemetryStage::fromRawValue(name).has_value()) << name;
}

TEST(TelemetryStage, EqualityAndHashFollowTheName)
{
    // A set drops equal entries, so a size of 13 shows that no two stages compare equal.
    std::unordered_set<TelemetryStage> stages(TelemetryStage::allCases().begin(),
                                              TelemetryStage::allCases().end());
    EXPECT_EQ(stages.size(), 13u);
    EXPECT_NE(TelemetryStage(TelemetryStage::userCancelled), TelemetryStage::completed);  // both exit 0
    // The hash is that of the name string, which keeps it in step with equality.
    EXPECT_EQ(std::hash<TelemetryStage>()(TelemetryStage::diskCheck), std::hash<std::string>()("disk_check"));
}

}  // namespace
