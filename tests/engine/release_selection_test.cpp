/*
 * Checks how InstallerEngine::selectedRelease picks the release for this machine's architecture,
 * compares it with the installer's entry and returns it with the tracking ids of a channel build.
 * The tests start from goodRelease and personalEntry, which agree with each other, change a detail
 * and expect either the release back or a refusal, which expectRefusal checks. The host, bundle
 * id, team and app name are repeated in both helpers and have to be changed together.
 */
#include "engine/release_selection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/machine_hardware_name.h"
#include "engine_fixture.h"
#include "foundation/install_failure.h"
#include "foundation/l10n.h"

namespace {

// Encodes length equal bytes as base64. Three bytes become four characters, rounded up, plus one
// for the terminating NUL: 64 bytes need 4 * 22 + 1 = 89.
std::string base64Of(std::size_t length)
{
    const std::vector<unsigned char> bytes(length, 0x5a);
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    // EVP_EncodeBlock returns the length without the NUL it writes, so resizing to 88 for 64 bytes
    // cuts that NUL off. Left in, it would become part of the string and spoil comparisons.
    text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                                         bytes.data(), static_cast<int>(length))));
    return text;
}

// 64 bytes are 21 groups of three and one byte over, so the text has 88 characters and ends in
// "Wg==". The cases that cut it at 85 and 86 depend on this layout.
const std::string digest = base64Of(64);

Entry personalEntry()
{
    return Entry{"global",
                 "personal",
                 std::nullopt,
                 std::nullopt,
                 "https://releases.example.com/quillbox/latest-installer-mac-personal.json",
                 "ai.quillbox.desktop",
                 "TEAM123456",
                 "Quillbox.app"};
}

// Differs from the personal entry only in kind, channel id and tracking ids, so a different
// outcome comes from the channel rules. The id is optional so that a test can leave it out.
Entry channelEntry(std::optional<std::string> channelId)
{
    Entry entry = personalEntry();
    entry.kind = "channel";
    entry.channelId = std::move(channelId);
    entry.tid = Tid{"1", "2", "3", "4"};
    return entry;
}

Release goodRelease()
{
    return Release{"2.4.1",
                   "2041",
                   "https://releases.example.com/payload/Quillbox-2.4.1.dmg",
                   200'000'000,
                   600'000'000,
                   digest,
                   "dmg",
                   "ai.quillbox.desktop",
                   "TEAM123456",
                   "Quillbox.app"};
}

// The default key has to equal the machine's hardware name, or no release is found. The manifest
// says "personal" even when a test pairs it with a channel entry, and such pairs are accepted, so
// selection does not compare the two.
Manifest manifestWith(const Release& release, const std::string& architecture = "x64")
{
    return Manifest{2, "global", "personal", {{architecture, release}}};
}

class ReleaseSelection : public testing::Test {
protected:
    // GoogleTest runs this once before the first test of the suite, so all of its tests share one
    // installer bundle.
    static void SetUpTestSuite()
    {
        qb::test::useInstallerBundle(qb::test::freshDirectory("release") / "Installer.app",
                                     qb::test::standardInstallerInfo(), R"({"kind":"personal"})");
    }

    // A refusal has three parts: the message for the key, no telemetry stage and an empty log. The
    // last shows that the "Selected release" line is written only once the checks have passed. An
    // exception of another type is not caught and fails the test.
    static void expectRefusal(const Manifest& manifest, const Entry& entry, const char* key)
    {
        const qb::test::LogCapture log;
        try {
            InstallerEngine::selectedRelease(manifest, entry);
            ADD_FAILURE() << "accepted";
        } catch (const InstallFailure& failure) {
            EXPECT_EQ(failure.errorDescription(), L10n::text(key));
            EXPECT_FALSE(failure.telemetryStage());
        }
        EXPECT_TRUE(log.messages().empty());
    }
};

// manifestWith files its release under "x64" by default, so if this fails, the tests that expect a
// release to be accepted fail with it.
TEST_F(ReleaseSelection, TheArchitectureIsX64) { EXPECT_EQ(ProcessInfo::machineHardwareName(), "x64"); }

TEST_F(ReleaseSelection, ReturnsTheCheckedReleaseWithoutTrackingIdsForOtherKinds)
{
    Manifest manifest = manifestWith(goodRelease());
    manifest.releases.emplace("arm64", Release{});  // other architectures are ignored
    const qb::test::LogCapture log;
    const auto [release, tid] = InstallerEngine::selectedRelease(manifest, personalEntry());
    EXPECT_EQ(release, goodRelease());
    EXPECT_FALSE(tid);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Selected release: arch=x64, version=2.4.1"});
}

TEST_F(ReleaseSelection, RefusesEveryDefectOfTheRelease)
{
    // Each case spoils the good release in one respect, and the accepted ones mark the limits:
    // path and port are free, and sizes start at 1. In the case with credentials, the text before
    // the '@' is user information, so the host is what follows it.
    const struct {
        const char* name;
        std::function<void(Release&)> change;
        bool accepted;
    } cases[] = {
        {"plain http", [](Release& r) { r.url = "http://releases.example.com/payload/Q.dmg"; }, false},
        {"sibling host", [](Release& r) { r.url = "https://cdn.example.com/payload/Q.dmg"; }, false},
        {"host with a suffix", [](Release& r) { r.url = "https://releases.example.com.evil.net/Q.dmg"; },
         false},
        {"another path and port", [](Release& r) { r.url = "https://releases.example.com:8443/other/Q.dmg"; },
         true},
        {"credentials in front of the host",
         [](Release& r) { r.url = "https://releases.example.com@evil.net/Q"; }, false},
        {"no scheme", [](Release& r) { r.url = "releases.example.com/Q.dmg"; }, false},
        {"unparsable", [](Release& r) { r.url = "https://releases.example.com/a b.dmg"; }, false},
        {"no host", [](Release& r) { r.url = "https:///Q.dmg"; }, false},
        // Scheme and host compare as written, with no case folding.
        {"scheme in capitals", [](Release& r) { r.url = "HTTPS://releases.example.com/Q.dmg"; }, false},
        {"scheme in mixed letters", [](Release& r) { r.url = "Https://releases.example.com/Q.dmg"; }, false},
        {"host in capitals", [](Release& r) { r.url = "https://RELEASES.EXAMPLE.COM/Q.dmg"; }, false},
        {"other bundle id", [](Release& r) { r.bundleId = "zi.duvirarado.devavev"; }, false},
        {"other team", [](Release& r) { r.teamId = "TEAM000000"; }, false},
        {"other app name", [](Release& r) { r.appName = "Quillbox Beta.app"; }, false},
        {"empty build version", [](Release& r) { r.buildVersion = ""; }, false},
        {"size 0", [](Release& r) { r.size = 0; }, false},
        {"negative size", [](Release& r) { r.size = -1; }, false},
        {"installed size 0", [](Release& r) { r.installedSize = 0; }, false},
        {"smallest sizes", [](Release& r) { r.size = r.installedSize = 1; }, true},
        {"digest with a line break",
         [](Release& r) { r.sha512 = digest.substr(0, 44) + "\n" + digest.substr(44); }, false},
        {"hexadecimal digest", [](Release& r) { r.sha512 = std::string(128, 'a'); }, false},
        {"digest of 63 bytes", [](Release& r) { r.sha512 = base64Of(63); }, false},
        {"digest of 65 bytes", [](Release& r) { r.sha512 = base64Of(65); }, false},
        {"digest without padding", [](Release& r) { r.sha512 = digest.substr(0, 86); }, false},
        // "Wg==" with a leftover bit set: the payload's digest, compared as
        // text, could never equal it.
        {"digest with padding bits set", [](Release& r) { r.sha512 = digest.substr(0, 85) + "h=="; }, false},
        {"format in capitals", [](Release& r) { r.format = "DMG"; }, false},
    };
    // The length of the digest text alone cannot decide: 65 bytes encode to 88 characters just as
    // 64 do, and 128 letters 'a' are valid base64 for 96 bytes. The decoded length has to be 64.
    // Cutting at 86 removes just the two '=' signs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Release release = goodRelease();
        c.change(release);
        if (c.accepted)
            EXPECT_EQ(InstallerEngine::selectedRelease(manifestWith(release), personalEntry()).first,
                      release);
        else
            expectRefusal(manifestWith(release), personalEntry(), "error.no_release");
    }
}

TEST_F(ReleaseSelection, HostsCompareAsWrittenOnBothSides)
{
    // Capitals pass when both sides have them and fail when only one does, and a trailing dot
    // makes a different host. The last row shows that an address that cannot be parsed is not cut
    // at the space to give "exa".
    const struct {
        const char* manifestUrl;
        const char* releaseUrl;
        bool accepted;
    } cases[] = {
        {"https://Releases.Example.com/m.json", "https://Releases.Example.com/Q.dmg", true},
        {"https://Releases.Example.com/m.json", "https://releases.example.com/Q.dmg", false},
        {"https://releases.example.com/m.json", "https://releases.example.com./Q.dmg", false},
        {"https:///m.json", "https:///Q.dmg", true},  // no host on either side
        {"https://exa mple.com/m.json", "https://exa/Q.dmg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.manifestUrl) + " " + c.releaseUrl);
        Release release = goodRelease();
        release.url = c.releaseUrl;
        Entry entry = personalEntry();
        entry.manifestURL = c.manifestUrl;
        if (c.accepted)
            EXPECT_NO_THROW(InstallerEngine::selectedRelease(manifestWith(release), entry));
        else
            expectRefusal(manifestWith(release), entry, "error.no_release");
    }
}

TEST_F(ReleaseSelection, AppNameMustBeOneBundleName)
{
    const struct {
        const char* appName;
        bool accepted;
    } cases[] = {
        {"Quillbox.app", true},   {"Quillbox", false},        {"Apps/Quillbox.app", false},
        {"Quillbox.app/", false}, {"../Quillbox.app", false}, {"Quillbox.APP", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appName);
        Release release = goodRelease();
        Entry entry = personalEntry();
        // Both sides get the same name, so they always match and a refusal can only come from the
        // form of the name: no slash, and an ending of ".app" in small letters.
        release.appName = entry.appName = c.appName;
        if (c.accepted)
            EXPECT_NO_THROW(InstallerEngine::selectedRelease(manifestWith(release), entry));
        else
            expectRefusal(manifestWith(release), entry, "error.no_release");
    }
}

TEST_F(ReleaseSelection, NeedsAReleaseForThisArchitecture)
{
    // A manifest without this architecture is refused with the same key as a defective release,
    // whether it lists another architecture or none.
    expectRefusal(manifestWith(goodRelease(), "arm64"), personalEntry(), "error.no_release");
    expectRefusal(Manifest{2, "global", "personal", {}}, personalEntry(), "error.no_release");
}

// An id starts with a small letter, followed by any number of small letters, digits and hyphens.
// One letter is enough and a hyphen may come last, so "a-1-" passes while "1spring" and "-spring"
// do not.
TEST_F(ReleaseSelection, ChannelBuildsNeedAWellFormedChannelIdAndTrackingIds)
{
    // The ends of each allowed range: 'a' and 'z' first, then also '0' and '9'.
    for (const char* id : {"spring", "a-1-", "a", "z", "beta9", "z0a9-z"}) {
        SCOPED_TRACE(id);
        const qb::test::LogCapture log;
        const auto [release, tid] =
            InstallerEngine::selectedRelease(manifestWith(goodRelease()), channelEntry(id));
        // The tracking ids come from the entry. For a personal entry this part of the result is
        // empty.
        EXPECT_EQ(tid, (Tid{"1", "2", "3", "4"}));
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"Selected release: arch=x64, version=2.4.1, channel=" +
                                           std::string(id)});
    }
    // The characters just past each end: '`' '{', '/' ':', and capitals.
    for (const char* id : {"Spring", "1spring", "-spring", "spring_1", "", "spring\n", "spring 1", "`beta",
                           "{beta", "0beta", "9beta", "beta`", "beta{", "beta/", "beta:", "betaA", "betaZ"}) {
        SCOPED_TRACE(id);
        expectRefusal(manifestWith(goodRelease()), channelEntry(id), "error.channel_unavailable");
    }
    expectRefusal(manifestWith(goodRelease()), channelEntry(std::nullopt), "error.channel_unavailable");
    // The id is valid here, so the missing tracking ids alone cause the refusal, with the same key
    // as a bad id.
    Entry withoutTid = channelEntry("spring");
    withoutTid.tid.reset();
    expectRefusal(manifestWith(goodRelease()), withoutTid, "error.channel_unavailable");

    // Both the format and the channel id are wrong, and the error is the one for the release. That
    // fixes the order: the release is checked before the channel.
    Release defective = goodRelease();
    defective.format = "zip";
    expectRefusal(manifestWith(defective), channelEntry("Bad_Id"), "error.no_release");
}

}  // namespace
