// The installer bundle the build lays out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/entry_descriptor.h"
#include "platform/bundle.h"
#include "platform/strings_table.h"

namespace fs = std::filesystem;

namespace {

// QB_BUILD_DIR is a macro that must be defined when compiling, and the bundle has to be built
// before these tests run.
const fs::path bundlePath = fs::path(QB_BUILD_DIR) / "Quillbox Installer.app";

TEST(InstallerBundle, InfoPlistCarriesTheConfigurationAndTelemetryKeys)
{
    const platform::Bundle bundle(bundlePath);
    EXPECT_EQ(bundle.infoString("CFBundleExecutable"), "Quillbox Installer");
    EXPECT_TRUE(bundle.bundleIdentifier().has_value());
    EXPECT_TRUE(bundle.shortVersion().has_value());
    // A missing key and an empty value both become "" here, so either one fails the check.
    for (const char* key :
         {"QBRegion", "QBBundleID", "QBTeamID", "QBAppName", "QBTelemetryURL", "QBTelemetryAppID",
          "QBTelemetryVersion", "QBTelemetryTid1", "QBTelemetryTid2", "QBTelemetryTod1", "QBTelemetryTod2"})
        EXPECT_FALSE(bundle.infoString(key).value_or("").empty()) << key;
    const auto bases = bundle.info().stringDictionary("QBManifestBases");
    // An assertion that ends the test, because the loop below dereferences the optional.
    ASSERT_TRUE(bases.has_value());
    // Each edition needs its own base address. A missing one makes at() throw, which also fails
    // the test.
    for (const char* kind : {"personal", "channel", "enterprise"})
        EXPECT_TRUE(bases->at(kind).starts_with("https://")) << kind;
}

TEST(InstallerBundle, EntryFileIsThePersonalEdition)
{
    // The entry file is looked up through the bundle's resources and then decoded with the same
    // EntryDescriptor::fromJson that the entry descriptor tests cover.
    const auto entry = platform::Bundle(bundlePath).resourcePath("entry", "json");
    ASSERT_TRUE(entry.has_value());
    std::ifstream in(*entry);
    // The empty braces stand for a default-constructed iterator, which marks the end of the
    // stream, so the whole file is read.
    const auto descriptor = EntryDescriptor::fromJson(std::string{std::istreambuf_iterator<char>(in), {}});
    EXPECT_EQ(descriptor, (EntryDescriptor{"personal", std::nullopt, std::nullopt}));
}

// Each listed key must have a text, and that text must hold exactly the placeholders its arguments
// need. Keys present in the table but not listed here go unnoticed.
TEST(InstallerBundle, EnglishTextsForEveryKey)
{
    const auto table = platform::StringsTable::load(bundlePath / "Contents/Resources", "Localizable", {});
    const char* const keys[] = {
        "action.cancel",
        "action.cancel_install",
        "action.close",
        "action.continue",
        "action.continue_install",
        "action.hide_details",
        "action.ok",
        "action.quit_and_install",
        "action.retry",
        "action.show_details",
        "action.show_log",
        "error.another_installer",
        "error.app_changed",
        "error.app_identity",
        "error.channel_config_invalid",
        "error.channel_unavailable",
        "error.command_output_too_long",
        "error.config_invalid",
        "error.config_missing",
        "error.disk_download",
        "error.disk_install",
        "error.distribution_identity",
        "error.distribution_info",
        "error.download_response",
        "error.download_verification",
        "error.edition_config_invalid",
        "error.generic",
        "error.install_location",
        "error.install_location_link",
        "error.log_file",
        "error.manifest_https",
        "error.manifest_identity",
        "error.manifest_url",
        "error.multiple_installations",
        "error.multiple_previous_locations",
        "error.no_executable",
        "error.no_release",
        "error.open_failed",
        "error.output_left_out",
        "error.permission",
        "error.recorded_location",
        "error.release_https",
        "error.release_url",
        "error.retry_metrics",
        "error.signing_team",
        "error.staged_signing_team",
        "error.verification_installation",
        "error.version_response",
        "prompt.cancel_body",
        "prompt.cancel_ready_body",
        "prompt.cancel_title",
        "prompt.installing_body",
        "prompt.installing_title",
        "prompt.ready_body",
        "prompt.ready_title",
        "prompt.region_restore_previous",
        "prompt.replace_existing",
        "prompt.replace_title",
        "prompt.running_body",
        "prompt.running_title",
        "prompt.switch_region_title",
        "status.canceled",
        "status.canceling",
        "status.checking",
        "status.complete",
        "status.downloading",
        "status.installed_opening",
        "status.installing",
        "status.ready",
        "status.verifying",
        "status.waiting_quit",
        "window.title",
    };
    // Adding or removing a key above means adjusting this number as well, which catches a line
    // dropped by accident.
    ASSERT_EQ(std::size(keys), 72u);
    // Formats name their arguments by number where there are several.
    const std::map<std::string_view, std::vector<std::string>> formats{
        {"error.verification_installation", {"%@"}},         {"error.permission", {"%@"}},
        {"prompt.region_restore_previous", {"%@"}},          {"error.output_left_out", {"%@"}},
        {"error.command_output_too_long", {"%1$@", "%2$@"}},
    };
    for (const char* key : keys) {
        const auto text = table.lookup(key);
        // Stops at the first key without a text, since the lines below dereference it.
        ASSERT_TRUE(text.has_value()) << key;
        const auto format = formats.find(key);
        // A key without an entry in formats expects no placeholders, so its text may not contain a
        // percent sign at all.
        const auto placeholders = format == formats.end() ? std::vector<std::string>{} : format->second;
        std::size_t count = 0;
        // Counts percent signs, stepping one past each hit so that the next search moves on. A
        // text with "%1$@" and "%2$@" gives 2. An escaped "%%" would also count as 2, so such a
        // text would not match its placeholder list.
        for (std::size_t at = 0; (at = text->find('%', at)) != std::string::npos; ++at) ++count;
        EXPECT_EQ(count, placeholders.size()) << key;
        // The count alone would accept a wrong specifier, such as "%d" in place of "%@", so each
        // expected one is searched for too. Position does not matter: a text may use "%2$@" before
        // "%1$@".
        for (const auto& placeholder : placeholders)
            EXPECT_NE(text->find(placeholder), std::string::npos) << key;
    }
}

}  // namespace
