// The code-signing stand-in, run as a child process on fixture bundles.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/bundle_signature.h"
#include "common/file_access.h"
#include "common/folder_chain.h"
#include "fixtures/fixture_tools.h"
#include "support/counted_run.h"
#include "support/process_status.h"
#include "support/scratch_folder.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// The final newline adds no empty last line: "a\nb\n" gives two entries and empty text gives none.
// Tests can therefore compare a tool's whole output with a list of lines.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test runs the helper tool as a separate process and judges it by exit status and output, as
// a caller of the tool would. Bundles come from makeApp, already signed unless a variant says
// otherwise, and tests that need a certain signer start from the unsigned variant and call sign.
class CodesignTest : public testing::Test {
protected:
    ProcessResult codesign(const std::vector<std::string>& args)
    {
        return runProcess(helperTool("codesign"), args);
    }
    // Asks for the deep and strict checks together. Tests that need to show what one of these
    // options adds call codesign directly with fewer options and expect status 0 there.
    ProcessResult verify(const fs::path& app)
    {
        return codesign({"--verify", "--deep", "--strict", app.string()});
    }
    ProcessResult display(const fs::path& app) { return codesign({"-dv", "--verbose=4", app.string()}); }

    // The name becomes a path under the test's scratch folder, so it must differ from the other
    // bundles and identities of the same test. The path returned is absolute enough to be compared
    // with the tool's messages, which start with the path as it was passed.
    fs::path app(const std::string& name, const std::vector<std::string>& options = {})
    {
        const fs::path path = scratch / name;
        makeApp(path, options);
        return path;
    }

    // A team identity issued by the CA in `ca` (the test CA by default).
    fs::path identity(const std::string& name, const fs::path& ca = testCaDirectory(),
                      const std::string& team = "QBTEST0001")
    {
        // The folder receives team.key and team.pem, the two names that sign reads back.
        const fs::path dir = scratch / name;
        makeFixture({"cert", "--issuer", ca.string(), "--team", team, "--out", dir.string()});
        return dir;
    }

    // Signing does not judge trust: the tests sign with expired and unanchored certificates, get
    // status 0 here, and leave the refusal to verify. For an identity issued by a CA other than
    // the test CA, pass that CA's folder as the chain too, as the rogue case does.
    ProcessResult sign(const fs::path& app, const fs::path& identityDir,
                       const fs::path& chain = testCaDirectory())
    {
        return codesign({"--sign", (identityDir / "team.key").string(), "--cert",
                         (identityDir / "team.pem").string(), "--chain", (chain / "ca.pem").string(),
                         app.string()});
    }

    // Bundles and identities share this one folder, which is why the tests give bundles an .app
    // ending and identities a bare name.
    ScratchFolder scratch;
};

TEST_F(CodesignTest, GoodBundleWithNestedHelperVerifiesQuietly)
{
    const auto good = app("Quillbox.app", {"--nested"});
    const auto result = verify(good);
    EXPECT_EQ(result.status, 0) << result.output;
    // Success must print nothing at all, so that text in the output can be taken as a fault.
    EXPECT_EQ(result.output, "");
}

TEST_F(CodesignTest, EachFlawFailsVerification)
{
    struct Case {
        std::string variant;
        std::string expected;
    };
    // The expected paths are spelled out before the bundles exist, so they rely on the loop below
    // naming each bundle after its variant: "tampered" becomes tampered.app.
    const std::vector<Case> cases = {
        {"unsigned", "code object is not signed at all"},
        {"tampered", "file modified: " + (scratch / "tampered.app/Contents/Resources/AppIcon.icns").string()},
        {"missing", "file missing: " + (scratch / "missing.app/Contents/Resources/AppIcon.icns").string()},
        {"extra", "file added: " + (scratch / "extra.app/Contents/Resources/extra.txt").string()},
        {"untrusted", "the signing certificate is not trusted"},
        {"no-code-signing", "the signing certificate is not for code signing"},
        {"nested-unsigned", "In subcomponent: " + (scratch / "nested-unsigned.app").string() +
                                "/Contents/Library/LoginItems/Quillbox Helper.app"},
    };
    for (const auto& c : cases) {
        const auto bundle = app(c.variant + ".app", {"--variant", c.variant});
        const auto result = verify(bundle);
        EXPECT_EQ(result.status, 1) << c.variant;
        // The message has to name the bundle as it was given on the command line, since one run
        // may check several.
        EXPECT_THAT(result.output, HasSubstr(bundle.string() + ": ")) << c.variant;
        EXPECT_THAT(result.output, HasSubstr(c.expected)) << c.variant;
    }
}

TEST_F(CodesignTest, DisplayPrintsTheIdentityOfTheVerifiedSignature)
{
    const auto bundle = app("Quillbox.app", {"--bundle-id", "ai.quillbox.test"});
    const auto result = display(bundle);
    ASSERT_EQ(result.status, 0) << result.output;
    const auto lines = linesOf(result.output);
    using testing::Contains;
    EXPECT_THAT(lines, Contains("Executable=" + bundle.string() + "/Contents/MacOS/Quillbox"));
    EXPECT_THAT(lines, Contains("Identifier=ai.quillbox.test"));
    EXPECT_THAT(lines, Contains("Format=app bundle with generic"));
    EXPECT_THAT(lines, Contains("TeamIdentifier=QBTEST0001"));
    // Collected in the order printed, so the comparison also fixes that order: the signing
    // certificate first, the root last.
    std::vector<std::string> authorities;
    for (const auto& line : lines)
        if (line.starts_with("Authority=")) authorities.push_back(line);
    EXPECT_EQ(authorities,
              (std::vector<std::string>{"Authority=Developer ID Application: Quillbox Test (QBTEST0001)",
                                        "Authority=Quillbox Test Root CA"}));
}

TEST_F(CodesignTest, WrongTeamVerifiesButShowsItsOwnTeam)
{
    const auto bundle = app("Quillbox.app", {"--variant", "wrong-team"});
    // Verification accepts a team it was not told to expect, as long as the chain leads to the
    // anchor. A caller that wants one particular team has to compare the TeamIdentifier line
    // itself.
    EXPECT_EQ(verify(bundle).status, 0);
    const auto lines = linesOf(display(bundle).output);
    EXPECT_THAT(lines, testing::Contains("TeamIdentifier=WRONGTEAM9"));
    EXPECT_THAT(lines, Not(testing::Contains("TeamIdentifier=QBTEST0001")));
}

// A display checks the signature, its chain and the seal it covers, but
// leaves hashing the resources to --verify.
TEST_F(CodesignTest, DisplayChecksTheSignatureButNotTheResources)
{
    for (const std::string variant : {"tampered", "missing", "extra"}) {
        const auto bundle = app(variant + ".app", {"--variant", variant});
        // Asserted first so that the display's success below means something: the same bundle is
        // known to fail the full check.
        ASSERT_EQ(verify(bundle).status, 1) << variant;
        const auto result = display(bundle);
        EXPECT_EQ(result.status, 0) << variant << result.output;
        EXPECT_THAT(linesOf(result.output), testing::Contains("TeamIdentifier=QBTEST0001")) << variant;
    }

    const auto unsignedApp = app("unsigned.app", {"--variant", "unsigned"});
    const auto result = display(unsignedApp);
    EXPECT_EQ(result.status, 1);
    // Compared whole, so a refused display can print neither identity lines nor further detail
    // beside the fault.
    EXPECT_EQ(result.output, unsignedApp.string() + ": code object is not signed at all\n");

    struct Case {
        std::string name;
        std::vector<std::string> options;
        // Applied to the finished bundle just before it is displayed, so a change made here comes
        // after signing and is not covered by the seal.
        std::function<void(const fs::path& bundle)> change;
        std::string expected;
    };
    // For the cases whose flaw is already in the variant that makeApp builds.
    const auto nothing = [](const fs::path&) {};
    const std::vector<Case> cases = {
        {"untrusted", {"--variant", "untrusted"}, nothing, "the signing certificate is not trusted"},
        {"no-code-signing",
         {"--variant", "no-code-signing"},
         nothing,
         "the signing certificate is not for code signing"},
        {"corrupt signature",
         {},
         [](const fs::path& b) { writeFile(b / "Contents/_CodeSignature/CodeSignature", "not DER"); },
         "invalid signature"},
        {"seal edited",
         {},
         [](const fs::path& b) {
             // The signature covers the bytes of the seal, so adding a line to it has to be
             // refused as an invalid signature, before the question arises whether a file of that
             // name exists.
             const fs::path seal = b / "Contents/_CodeSignature/CodeResources";
             writeFile(seal, readFile(seal) + "Contents/Resources/zz f 0444 " + std::string(64, '0') + "\n");
         },
         "invalid signature"},
        {"Info.plist edited",
         {},
         [](const fs::path& b) {
             // Info.plist is held to the seal even by a display, unlike the resources: a single
             // newline more is enough to be refused.
             const fs::path plist = b / "Contents/Info.plist";
             writeFile(plist, readFile(plist) + "\n");
         },
         "file modified: "},
        {"extra beside the signature",
         {},
         [](const fs::path& b) { writeFile(b / "Contents/_CodeSignature/extra", "x"); },
         "unsealed contents present in the signature directory"},
    };
    for (const auto& c : cases) {
        const auto bundle = app(c.name + ".app", c.options);
        c.change(bundle);
        const auto refused = display(bundle);
        EXPECT_EQ(refused.status, 1) << c.name;
        EXPECT_THAT(refused.output, HasSubstr(bundle.string() + ": ")) << c.name;
        EXPECT_THAT(refused.output, HasSubstr(c.expected)) << c.name << refused.output;
        // A reader that looks for the identity line must not find one in the output of a refused
        // bundle, even if it overlooks the exit status.
        EXPECT_THAT(refused.output, Not(HasSubstr("TeamIdentifier="))) << c.name;
    }

    // A sealed link leading out of the bundle is the seal's own fault.
    const auto linked = app("linked.app", {"--variant", "unsigned"});
    // Made before signing so that the link itself is sealed. From Contents/Resources the three
    // steps up lead to Contents, to linked.app and to the scratch folder, so the target lies
    // beside the bundle.
    fs::create_symlink("../../../outside", linked / "Contents/Resources/outside");
    ASSERT_EQ(sign(linked, identity("team")).status, 0);
    EXPECT_THAT(display(linked).output, HasSubstr("invalid destination for symbolic link in bundle"));
}

TEST_F(CodesignTest, ValuesFromTheBundleCannotForgeOutputLines)
{
    // Both values carry a newline followed by what would be a complete identity line. Printed raw,
    // either one would give a line equal to TeamIdentifier=FORGED1234. The bundle is validly
    // signed with these values, so the display succeeds and the protection has to lie in how they
    // are printed.
    const auto bundle =
        app("Quillbox.app", {"--plist-string", "CFBundleExecutable=x\nTeamIdentifier=FORGED1234",
                             "--bundle-id", "id\nTeamIdentifier=FORGED1234"});
    const auto result = display(bundle);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_THAT(linesOf(result.output), Not(testing::Contains("TeamIdentifier=FORGED1234")));
    EXPECT_THAT(linesOf(result.output), testing::Contains("TeamIdentifier=QBTEST0001"));
}

TEST_F(CodesignTest, IntermediateAuthorityIsListedInChainOrder)
{
    // This CA is itself issued by the test CA, which gives a chain of three certificates, of which
    // the last is the anchor.
    const fs::path intermediate = scratch / "intermediate";
    makeFixture({"ca", "--out", intermediate.string(), "--issuer", testCaDirectory().string(), "--cn",
                 "Quillbox Test Developer ID CA"});
    const auto bundle = app("Quillbox.app", {"--ca", intermediate.string()});
    EXPECT_EQ(verify(bundle).status, 0);
    // "Authority=" is 10 characters long, so substr(10) leaves the bare certificate name. The
    // intermediate has to appear between the signing certificate and the root.
    std::vector<std::string> authorities;
    for (const auto& line : linesOf(display(bundle).output))
        if (line.starts_with("Authority=")) authorities.push_back(line.substr(10));
    EXPECT_EQ(authorities,
              (std::vector<std::string>{"Developer ID Application: Quillbox Test (QBTEST0001)",
                                        "Quillbox Test Developer ID CA", "Quillbox Test Root CA"}));
}

TEST_F(CodesignTest, SignFormSignsAndOnlyAnchoredChainsVerify)
{
    const auto trusted = app("trusted.app", {"--variant", "unsigned"});
    // A team name that no fixture uses by default, so that finding it in the display shows that
    // this signing, and not the fixture's own, produced the signature.
    const auto signing = sign(trusted, identity("team", testCaDirectory(), "TEAMSIGN01"));
    ASSERT_EQ(signing.status, 0) << signing.output;
    EXPECT_EQ(verify(trusted).status, 0);
    EXPECT_THAT(linesOf(display(trusted).output), testing::Contains("TeamIdentifier=TEAMSIGN01"));

    // A CA of its own, not the anchor: the same team name does not help.
    const fs::path rogue = scratch / "rogue";
    // Given the same common name as the real root but a key of its own, so a trust check that
    // compared names alone would accept it.
    makeFixture({"ca", "--out", rogue.string(), "--cn", "Quillbox Test Root CA"});
    const auto forged = app("forged.app", {"--variant", "unsigned"});
    // The rogue CA is also passed as the chain, so the signature can carry a complete path to a
    // root. What it lacks is a root among the trust anchors.
    ASSERT_EQ(sign(forged, identity("rogue-team", rogue), rogue).status, 0);
    const auto result = verify(forged);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, HasSubstr("not trusted"));
}

TEST_F(CodesignTest, ExpiredSigningCertificateIsNotTrusted)
{
    const auto bundle = app("Quillbox.app", {"--variant", "unsigned"});
    const fs::path keys = scratch / "expired";
    // Issued by the trusted CA and for the usual team, so the date is the one thing wrong with it.
    makeFixture({"cert", "--issuer", testCaDirectory().string(), "--team", "QBTEST0001", "--expired", "--out",
                 keys.string()});
    ASSERT_EQ(sign(bundle, keys).status, 0);
    const auto result = verify(bundle);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, HasSubstr("the signing certificate is not trusted: certificate has expired"));
    // Display checks the certificate chain as well, so it must not name a team for an expired
    // certificate.
    EXPECT_THAT(display(bundle).output, Not(HasSubstr("TeamIdentifier=")));
}

// One process checks several bundles: what it has worked out once (anchors,
// certificates, trusted chains) must not let a later bundle through.
TEST_F(CodesignTest, EachBundleOfOneRunIsJudgedOnItsOwn)
{
    const fs::path expiredKeys = scratch / "expired";
    makeFixture({"cert", "--issuer", testCaDirectory().string(), "--team", "QBTEST0001", "--expired", "--out",
                 expiredKeys.string()});
    const auto good = app("good.app", {"--nested"});
    const auto untrusted = app("untrusted.app", {"--variant", "untrusted"});
    const auto expired = app("expired.app", {"--variant", "unsigned"});
    ASSERT_EQ(sign(expired, expiredKeys).status, 0);
    const auto alsoGood = app("also-good.app");
    // The order matters. The two bad bundles follow a good one, whose remembered results must not
    // let them pass, and a good one comes last, which must not inherit their failure.
    const auto result = codesign({"--verify", "--deep", "--strict", good.string(), untrusted.string(),
                                  expired.string(), alsoGood.string()});
    EXPECT_EQ(result.status, 1);
    // Compared whole: the bad bundles are reported in the order given, the good ones add no line,
    // and the run goes on past a failure while still ending with status 1.
    EXPECT_EQ(linesOf(result.output),
              (std::vector<std::string>{
                  untrusted.string() + ": the signing certificate is not trusted: self-signed certificate in "
                                       "certificate chain",
                  expired.string() + ": the signing certificate is not trusted: certificate has expired"}));
}

// Faults that only a nested bundle's own seal shows: the outer bundle is
// signed again over them, so its seal holds and the deep check must compare
// the nested part of the outer walk with the nested signature.
TEST_F(CodesignTest, DeepCheckHoldsEachNestedBundleToItsOwnSeal)
{
    const std::string helperPath = "Contents/Library/LoginItems/Quillbox Helper.app";
    const fs::path keys = identity("team");
    struct Case {
        std::string name;
        std::function<void(const fs::path& helper)> change;
        // Set when the fault has to be part of the helper's own seal. Otherwise the helper keeps
        // its old signature, which then disagrees with the changed files.
        bool resignHelper;
        std::string expected;  // then the helper's path
    };
    const std::vector<Case> cases = {
        {"tampered", [](const fs::path& h) { writeFile(h / "Contents/Resources/AppIcon.icns", "x"); }, false,
         "file modified: "},
        {"removed", [](const fs::path& h) { fs::remove(h / "Contents/Resources/AppIcon.icns"); }, false,
         "file missing: "},
        {"added", [](const fs::path& h) { writeFile(h / "Contents/Resources/AppIcon.icns.extra", "x"); },
         false, "file added: "},
        {"re-moded",
         [](const fs::path& h) {
             fs::permissions(h / "Contents/Resources/AppIcon.icns", fs::perms::owner_exec,
                             fs::perm_options::add);
         },
         false, "file modified: "},
        {"extra beside the signature",
         [](const fs::path& h) { writeFile(h / "Contents/_CodeSignature/extra", "x"); }, false,
         "unsealed contents present in the signature directory"},
        // Inside the outer bundle, but not inside the helper.
        {"link leaving the helper",
         [](const fs::path& h) { fs::create_directory_symlink("../../..", h / "Contents/Resources/up"); },
         true, "invalid destination for symbolic link in bundle"},
    };
    for (const auto& c : cases) {
        const auto bundle = app(c.name + ".app", {"--nested"});
        const fs::path helper = bundle / helperPath;
        // The helper is changed first, then signed again if the case asks for it, and the outer
        // bundle is signed last. Signed any earlier, the outer seal would miss the change and
        // report the fault itself.
        c.change(helper);
        if (c.resignHelper) {
            ASSERT_EQ(sign(helper, keys).status, 0) << c.name;
        }
        ASSERT_EQ(sign(bundle, keys).status, 0) << c.name;
        const auto result = verify(bundle);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_THAT(result.output, HasSubstr(c.expected)) << c.name << result.output;
        // The subcomponent line has to follow the fault and name the helper, which tells it from a
        // fault in the outer bundle.
        EXPECT_THAT(result.output, HasSubstr("In subcomponent: " + helper.string() + "\n")) << c.name;
        // Without --deep the same bundle passes, which proves that the outer seal holds and that
        // the fault above came from the nested check.
        EXPECT_EQ(codesign({"--verify", "--strict", bundle.string()}).status, 0) << c.name;
    }
}

TEST_F(CodesignTest, DeepCheckReportsTheFirstFaultInDepthFirstOrder)
{
    const fs::path keys = identity("team");
    const auto bundle = app("Quillbox.app", {"--nested"});
    const fs::path helper = bundle / "Contents/Library/LoginItems/Quillbox Helper.app";
    // Unsigned: one inside the helper, met first, and one after the helper.
    makeApp(helper / "Contents/PlugIns/Inner.bundle", {"--variant", "unsigned"});
    // In path order Contents/Library comes before Contents/PlugIns, so the helper and what it
    // contains are met before this bundle.
    makeApp(bundle / "Contents/PlugIns/Later.bundle", {"--variant", "unsigned"});
    // Signed from the inside out, since the outer seal covers the helper's files. sign passes no
    // --deep, so Inner.bundle and Later.bundle stay unsigned.
    ASSERT_EQ(sign(helper, keys).status, 0);
    ASSERT_EQ(sign(bundle, keys).status, 0);
    // The fault comes first, then the path to it from the innermost bundle outwards: Inner.bundle,
    // then the helper. Later.bundle is just as faulty but must not be mentioned.
    const std::string expected = bundle.string() + ": code object is not signed at all\n" +
                                 "In subcomponent: " + (helper / "Contents/PlugIns/Inner.bundle").string() +
                                 "\nIn subcomponent: " + helper.string() + "\n";
    // The nested checks run in parallel: the report must not depend on which ends first.
    for (int run = 0; run < 5; ++run) {
        const auto result = verify(bundle);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, expected);
    }
}

TEST_F(CodesignTest, SignRefusesAKeyOfAnotherCertificate)
{
    const auto bundle = app("Quillbox.app", {"--variant", "unsigned"});
    const auto first = identity("first");
    const auto second = identity("second");
    // Both identities have the same issuer and team, so the key is what does not fit.
    const auto result = codesign(
        {"--sign", (first / "team.key").string(), "--cert", (second / "team.pem").string(), bundle.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, HasSubstr("the key does not belong to the certificate"));
    // The mismatch must be found before anything is written, so a refused signing leaves the
    // bundle unsigned.
    EXPECT_FALSE(fs::exists(bundle / "Contents/_CodeSignature/CodeSignature"));
}

TEST_F(CodesignTest, ResealedTamperingStillFailsTheSignature)
{
    const auto bundle = app("Quillbox.app");
    writeFile(bundle / "Contents/Resources/AppIcon.icns", "replaced");
    // A seal that matches the tampered bundle, taken from a signed copy.
    const fs::path copy = scratch / "copy.app";
    // Links are copied as links because the seal records them by target. Followed instead, they
    // would become folders or files in the copy and its seal would no longer describe the tampered
    // bundle.
    fs::copy(bundle, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_EQ(sign(copy, identity("team")).status, 0);
    // Only the seal is taken over. It now agrees with the changed icon, but the CodeSignature left
    // in place was made over the old seal, so the fault has to show as an invalid signature and
    // not as a modified file.
    fs::copy_file(copy / "Contents/_CodeSignature/CodeResources",
                  bundle / "Contents/_CodeSignature/CodeResources", fs::copy_options::overwrite_existing);
    const auto result = verify(bundle);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, HasSubstr("invalid signature"));
}

TEST_F(CodesignTest, CorruptSignatureIsInvalid)
{
    const auto bundle = app("Quillbox.app");
    writeFile(bundle / "Contents/_CodeSignature/CodeSignature", "not DER");
    const auto result = verify(bundle);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, HasSubstr("invalid signature"));
}

TEST_F(CodesignTest, WriteBitsAreNotSealedButOtherModeBitsAre)
{
    const auto bundle = app("Quillbox.app");
    const fs::path icon = bundle / "Contents/Resources/AppIcon.icns";
    // Both directions are tried: write bits added to a sealed file and taken away from a folder.
    fs::permissions(icon, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    fs::permissions(bundle / "Contents", fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_EQ(verify(bundle).status, 0);
    // An unprivileged process cannot add or remove entries in a folder without owner write, so the
    // bit is put back before the test goes on.
    fs::permissions(bundle / "Contents", fs::perms::owner_write, fs::perm_options::add);

    fs::permissions(icon, fs::perms::owner_exec, fs::perm_options::add);
    auto result = verify(bundle);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, HasSubstr("file modified: " + icon.string()));

    // The execute bit is taken off again first, so that set-uid is the only difference left for
    // the next check to find.
    fs::permissions(icon, fs::perms::owner_exec, fs::perm_options::remove);
    fs::permissions(icon, fs::perms::set_uid, fs::perm_options::add);
    EXPECT_EQ(verify(bundle).status, 1);
}

// A report lists the first hundred differences, added before missing and
// each kind in path order, then how many more there are; the exit status is
// the same however many there are, and spctl, which shares the check,
// rejects the app all the same.
TEST_F(CodesignTest, ListsTheFirstHundredDifferencesThenHowManyMore)
{
    // The limit of a hundred is shared by both kinds, added files taking their places first.
    struct Case {
        std::string name;
        int added;
        int expectedAdded;     // lines, the first in path order
        bool missing;          // AppIcon.icns and build-info.json removed
        int expectedMissing;   // lines, AppIcon.icns first
        std::string moreLine;  // empty: none
    };
    // Listed and remaining add up to the differences made. With 99 added and 2 missing there are
    // 101: all 99 and the first missing one are listed, which leaves 1. With 3000 added and 2
    // missing there are 3002, of which 2902 are left over.
    const std::vector<Case> cases{
        {"at-the-bound", 100, 100, false, 0, ""},
        {"one-past-it", 101, 100, false, 0, "... and 1 more"},
        {"past-it-across-kinds", 99, 99, true, 1, "... and 1 more"},
        {"far-past-it", 3000, 100, true, 0, "... and 2902 more"},
    };
    const std::string resources = "/Contents/Resources/";
    // Padded to four digits so that path order is number order: 7 gives extra-0007, while unpadded
    // extra-10 would sort before extra-2. Numbers must stay below 10000, since a fifth digit would
    // make the padding length wrap around.
    const auto extraName = [](int i) {
        const std::string number = std::to_string(i);
        return "extra-" + std::string(4 - number.size(), '0') + number;
    };
    for (const Case& row : cases) {
        const auto bundle = app(row.name + ".app");
        // Written in reverse, so that the order listed is the tool's own.
        for (int i = row.added - 1; i >= 0; --i) writeFile(bundle / "Contents/Resources" / extraName(i), "");
        if (row.missing) {
            fs::remove(bundle / "Contents/Resources/AppIcon.icns");
            fs::remove(bundle / "Contents/Resources/build-info.json");
        }
        std::vector<std::string> expected{bundle.string() + ": a sealed resource is missing or invalid"};
        for (int i = 0; i < row.expectedAdded; ++i)
            expected.push_back("file added: " + bundle.string() + resources + extraName(i));
        // In path order, as capitals sort before small letters. A row that expects one missing
        // line therefore expects the icon.
        const char* const missing[] = {"AppIcon.icns", "build-info.json"};
        for (int i = 0; i < row.expectedMissing; ++i)
            expected.push_back("file missing: " + bundle.string() + resources + missing[i]);
        if (!row.moreLine.empty()) expected.push_back(row.moreLine);

        const auto result = verify(bundle);
        EXPECT_EQ(result.status, 1) << row.name;
        EXPECT_EQ(linesOf(result.output), expected) << row.name;
        const auto assessment =
            runProcess(helperTool("spctl"), {"--assess", "--type", "execute", bundle.string()});
        // The assessment has an exit status of its own for a rejected app, 3 instead of codesign's
        // 1.
        EXPECT_EQ(assessment.status, 3) << row.name;
    }

    // Sealed files that are gone are listed the same way: the first hundred in
    // path order, then the count of the rest.
    const auto emptied = app("emptied.app", {"--variant", "unsigned"});
    for (int i = 0; i < 150; ++i) writeFile(emptied / "Contents/Resources" / extraName(i), "");
    // Signed with all 150 files in place, so that removing them afterwards leaves 150 sealed names
    // without a file: 100 listed and 50 counted.
    ASSERT_EQ(sign(emptied, identity("team")).status, 0);
    for (int i = 0; i < 150; ++i) fs::remove(emptied / "Contents/Resources" / extraName(i));
    std::vector<std::string> expected{emptied.string() + ": a sealed resource is missing or invalid"};
    for (int i = 0; i < 100; ++i)
        expected.push_back("file missing: " + emptied.string() + resources + extraName(i));
    expected.push_back("... and 50 more");
    const auto result = verify(emptied);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(linesOf(result.output), expected);
}

// However many files were added, the check keeps only those it lists: a
// hundred thousand of them (with 100-byte names) take the memory of three.
// The check runs here, where its memory can be told apart from the test's.
TEST_F(CodesignTest, AHundredThousandAddedFilesTakeTheMemoryOfAFew)
{
    const auto bundle = app("Quillbox.app");
    const fs::path resources = bundle / "Contents/Resources";
    // Adds the files from `from` up to but not including `to`, so calls with (0, 3) and (3,
    // 100'000) make exactly 100,000 in all. The number comes early in the name, before the padding
    // to 100 bytes, so names stay distinct, and O_EXCL would reveal a repeated one.
    const auto addFiles = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            std::string name = "added-" + std::to_string(i) + "-";
            name.resize(100, 'x');
            const int fd = ::open((resources / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << name;
            ::close(fd);
        }
    };
    // The growth of the peak over one check, and the report's last line.
    const auto check = [&](std::string& lastLine) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // peak is thus reset before the next line reads it.
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak becomes what is resident now
        const std::int64_t before = statusBytes("VmHWM");
        try {
            // Returning normally would mean the added files went unnoticed, so that path is a
            // failure. The expected way out is the exception, which carries the report lines.
            qbtools::verifyBundleSignature(bundle, helpersDirectory() / "trust-anchors.pem", {true, true});
            ADD_FAILURE() << "a bundle with added files verified";
        } catch (const qbtools::SignatureError& error) {
            lastLine = error.details().empty() ? "" : error.details().back();
        }
        return statusBytes("VmHWM") - before;
    };
    std::string lastLine;
    addFiles(0, 3);
    const std::int64_t few = check(lastLine);
    // Three findings are below the limit, so the last line is the third file itself and not a
    // count.
    EXPECT_THAT(lastLine, HasSubstr("added-2-"));
    addFiles(3, 100'000);
    const std::int64_t many = check(lastLine);
    // Of the 100,000 added files 100 are listed, which leaves 99,900.
    EXPECT_EQ(lastLine, "... and 99900 more");
    RecordProperty("fewGrowthBytes", std::to_string(few));
    RecordProperty("manyGrowthBytes", std::to_string(many));
    // Held whole, findings and listings took 84 MB more here; the findings
    // alone 20 MB, a folder's listing alone 12 MB. The sanitizer keeps every
    // path made and dropped in its quarantine (52 MB more for these), so
    // under it the bound guards only against holding everything.
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::int64_t kGrowthBound = std::int64_t{96} << 20;
#else
    // 8 MiB lies below the 12 MB that a folder's listing alone would cost, so keeping any one of
    // the parts named above would break the bound.
    constexpr std::int64_t kGrowthBound = std::int64_t{8} << 20;
#endif
    // The growth with three files is subtracted because a check needs memory of its own however
    // few files were added. The values are signed, so a second check that grows less gives a
    // negative difference and passes.
    EXPECT_LT(many - few, kGrowthBound);
}

TEST_F(CodesignTest, LinksAreSealedByTarget)
{
    const auto bundle = app("Quillbox.app");
    const fs::path link = bundle / "Contents/Resources/Base.lproj";
    // Removes the link and not the folder it points to.
    fs::remove(link);
    // The new target, Contents/MacOS, is inside the bundle, so the strict rule on links leading
    // outside cannot be what refuses it. The changed target itself has to be noticed.
    fs::create_directory_symlink("../MacOS", link);
    const auto result = verify(bundle);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, HasSubstr("file modified: " + link.string()));
}

TEST_F(CodesignTest, StrictRefusesSealedLinksLeadingOutside)
{
    // An absolute path, a direct climb, and one that first goes back into the bundle. The last
    // runs through Contents, Contents/Resources, Contents and the bundle to the folder that holds
    // it, so looking at the start of a target is not enough.
    const std::vector<std::string> targets = {"/etc/hosts", "../../../outside", "../Resources/../../.."};
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto bundle = app("app" + std::to_string(i) + ".app", {"--variant", "unsigned"});
        fs::create_symlink(targets[i], bundle / "Contents/Resources/outside");
        ASSERT_EQ(sign(bundle, identity("team" + std::to_string(i))).status, 0);
        const auto strict = verify(bundle);
        EXPECT_EQ(strict.status, 1) << targets[i];
        EXPECT_THAT(strict.output, HasSubstr("invalid destination for symbolic link in bundle"))
            << targets[i];
        // The seal itself is intact, link included, so the plain check accepts what --strict
        // refuses.
        EXPECT_EQ(codesign({"--verify", bundle.string()}).status, 0) << targets[i];
    }
}

TEST_F(CodesignTest, StrictRefusesUnsealedFilesBesideTheSignature)
{
    const auto bundle = app("Quillbox.app");
    writeFile(bundle / "Contents/_CodeSignature/extra", "hidden");
    EXPECT_EQ(verify(bundle).status, 1);
    // Files in the signature folder are not covered by the seal, so it takes --strict to object to
    // them.
    EXPECT_EQ(codesign({"--verify", bundle.string()}).status, 0);
}

TEST_F(CodesignTest, NotABundle)
{
    const auto bundle = app("Real.app");
    // The link leads to a bundle that is properly signed, so the refusal is for the link as the
    // top of the bundle and not for its contents.
    fs::create_directory_symlink("Real.app", scratch / "Link.app");
    auto result = verify(scratch / "Link.app");
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, HasSubstr("bundle format unrecognized, invalid, or unsuitable"));

    result = verify(scratch / "Nothing.app");
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, HasSubstr("No such file or directory"));

    fs::create_directory(scratch / "Empty.app");
    EXPECT_EQ(verify(scratch / "Empty.app").status, 1);

    // Signed but without an identifier: it must be refused as a malformed bundle, not accepted
    // under an empty name.
    result = verify(app("Anonymous.app", {"--plist-remove", "CFBundleIdentifier"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, HasSubstr("bundle format unrecognized, invalid, or unsuitable"));
}

// Makes `path` a sparse file of `size` bytes; false where the file system
// cannot hold one that large.
bool makeSparseFile(const fs::path& path, off_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    // Sets the length without writing data, so the file takes up hardly any disk space while a
    // reader would still get `size` zero bytes.
    const bool made = ftruncate(fd, size) == 0;
    close(fd);
    // Nothing is left behind when the size is refused, so false also means that there is no file
    // at `path`.
    if (!made) fs::remove(path);
    return made;
}

// Verification decides from the seal before it reads a file: an added file is
// never read, whatever its size, and an added, missing or re-kinded name fails
// before any sealed file is hashed (here a sealed 64 MiB one). What the tools
// read is taken from outside.
TEST_F(CodesignTest, VerificationDecidesFromTheSealBeforeReadingAnyFile)
{
    // The shifts are done in off_t because 1 << 40 does not fit an int. The read bound is 1 MiB, a
    // 64th of the sealed file, so hashing that file would break it clearly while leaving room for
    // the seal, the certificates and the program's own start.
    constexpr off_t kHuge = off_t{1} << 40;
    constexpr off_t kSealedBytes = off_t{64} << 20;
    constexpr std::uint64_t kReadBound = 1 << 20;
    // Tried before anything is built, so that a file system with a smaller size limit skips the
    // test instead of failing it.
    if (!makeSparseFile(scratch / "probe", kHuge))
        GTEST_SKIP() << "the file system of " << scratch.path() << " cannot hold a sparse 1 TB file";
    fs::remove(scratch / "probe");
    const fs::path keys = identity("team");
    // sealed.dat is in place before the signing, so the seal lists it and an unhurried check would
    // have to hash it. EXPECT is used because the ASSERT macros return without a value, which a
    // function returning a path cannot do.
    const auto signedApp = [&](const std::string& name) {
        const auto bundle = app(name, {"--variant", "unsigned"});
        EXPECT_TRUE(makeSparseFile(bundle / "Contents/Resources/sealed.dat", kSealedBytes));
        EXPECT_EQ(sign(bundle, keys).status, 0) << name;
        return bundle;
    };
    const std::vector<std::string> verifyArgs = {"--verify", "--deep", "--strict"};

    // The measure itself: an intact app is read whole.
    const auto intact = signedApp("intact.app");
    auto args = verifyArgs;
    args.push_back(intact.string());
    // Without this control a counter that missed the tool's reads would let all the low bounds
    // below pass.
    const auto whole = runCounted(helperTool("codesign"), args);
    ASSERT_EQ(whole.status, 0) << whole.output;
    ASSERT_GE(whole.bytesRead, static_cast<std::uint64_t>(kSealedBytes));

    const std::string resources = "/Contents/Resources/";
    const std::string refused = ": a sealed resource is missing or invalid\n";
    struct Case {
        std::string name;
        std::function<void(const fs::path& bundle)> change;
        std::string tool;
        int status;
        // Builds the complete output expected for a bundle, which is compared whole, so an extra
        // finding fails the case too.
        std::function<std::string(const fs::path& bundle)> output;
    };
    const auto addHuge = [&](const fs::path& b) {
        ASSERT_TRUE(makeSparseFile(b / "Contents/Resources/huge", kHuge));
    };
    const std::vector<Case> cases = {
        {"huge-added", addHuge, "codesign", 1,
         [&](const fs::path& b) {
             return b.string() + refused + "file added: " + b.string() + resources + "huge\n";
         }},
        {"huge-added-spctl", addHuge, "spctl", 3,
         [](const fs::path& b) { return b.string() + ": rejected\nsource=no usable signature\n"; }},
        {"missing", [](const fs::path& b) { fs::remove(b / "Contents/Resources/AppIcon.icns"); }, "codesign",
         1,
         [&](const fs::path& b) {
             return b.string() + refused + "file missing: " + b.string() + resources + "AppIcon.icns\n";
         }},
        // Reported once, by its top: nothing below an unlisted folder is listed.
        {"folder-added",
         [](const fs::path& b) {
             fs::create_directories(b / "Contents/Resources/extra/a/b");
             writeFile(b / "Contents/Resources/extra/a/b/file", "x");
         },
         "codesign", 1,
         [&](const fs::path& b) {
             return b.string() + refused + "file added: " + b.string() + resources + "extra\n";
         }},
        {"file-became-folder",
         [](const fs::path& b) {
             // The name is still sealed, but as a file. It is reported once as modified, and the
             // file inside the new folder is not listed as added.
             const fs::path icon = b / "Contents/Resources/AppIcon.icns";
             fs::remove(icon);
             fs::create_directory(icon);
             writeFile(icon / "inside", "x");
         },
         "codesign", 1,
         [&](const fs::path& b) {
             return b.string() + refused + "file modified: " + b.string() + resources + "AppIcon.icns\n";
         }},
    };
    for (const auto& c : cases) {
        const auto bundle = signedApp(c.name + ".app");
        c.change(bundle);
        // Rebuilt for each case, since the previous bundle's path was appended to it.
        args = c.tool == "spctl" ? std::vector<std::string>{"--assess", "--type", "execute"} : verifyArgs;
        args.push_back(bundle.string());
        // Reading the 1 TiB file would take far longer than this, so a tool that tried is stopped
        // and reported instead of holding up the tests.
        const auto run = runCounted(helperTool(c.tool), args, {.timeout = std::chrono::seconds(60)});
        EXPECT_FALSE(run.timedOut) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.output, c.output(bundle)) << c.name;
        EXPECT_LT(run.bytesRead, kReadBound) << c.name;
    }
}

// A sealed chain of folders far deeper than the descriptors the tools may
// hold, met where no other thread can take its folders (one core, and the
// chain hangs from the last-listed of more folders than may wait for a
// thread), is signed and verified, and a change at its bottom is found.
TEST_F(CodesignTest, DeepTreeIsSignedAndVerifiedWithFewDescriptors)
{
    // With 64 descriptors allowed, holding one open per level would run out long before level
    // 3000.
    constexpr int kDepth = 3000;
    constexpr int kWide = 600;
    const RunLimits limits{.descriptors = 64, .oneCore = true};
    const auto bundle = app("Deep.app", {"--variant", "unsigned"});
    const fs::path wide = bundle / "Contents/Resources/wide";
    for (int i = 0; i < kWide; ++i) fs::create_directories(wide / ("f" + std::to_string(i)));
    std::string last;
    // The listing order belongs to the file system, so the last name is found by reading the
    // folder and not by taking the highest number.
    for (const auto& entry : fs::directory_iterator(wide)) last = entry.path().filename().string();

    const qbtools::UniqueFd top = qbtools::openDirectory(AT_FDCWD, (wide / last).string());
    // 3000 levels of "/a" make 6000 characters, more than Linux accepts in one path, so the chain
    // is removed through descriptors. As a local declared after `top`, this runs while that
    // descriptor is still open and before the fixture's scratch folder goes away.
    struct Cleanup {
        int fd;
        ~Cleanup() { qbtools::removeDirectoryContents(fd); }  // deeper than paths reach
    } cleanup{top.get()};
    // Walks down one level at a time because the bottom cannot be opened by its full path. The
    // second call goes through the folders the first one made and replaces the file's content,
    // which leaves its place in the tree unchanged.
    const auto writeBottom = [&](const std::string& content) {
        qbtools::FolderChain chain(top.get());
        for (int level = 0; level < kDepth; ++level) chain.enterMaking("a", 0755);
        const int fd = openat(chain.current(), "bottom", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    };
    writeBottom("sealed");

    const fs::path keys = identity("team");
    // Run through runCounted and not sign, because signing has to cope with the same limits.
    const auto signing = runCounted(
        helperTool("codesign"),
        {"--sign", (keys / "team.key").string(), "--cert", (keys / "team.pem").string(), bundle.string()},
        limits);
    // Messages are cut to 500 characters, as a path from this tree alone may fill thousands.
    ASSERT_EQ(signing.status, 0) << signing.output.substr(0, 500);
    const std::vector<std::string> verifyArgs = {"--verify", "--deep", "--strict", bundle.string()};
    const auto verified = runCounted(helperTool("codesign"), verifyArgs, limits);
    EXPECT_EQ(verified.status, 0) << verified.output.substr(0, 500);

    writeBottom("changed");
    const auto changed = runCounted(helperTool("codesign"), verifyArgs, limits);
    EXPECT_EQ(changed.status, 1);
    // Start and end are checked apart: the report has to give the full path from the bundle down
    // to the file, although no system call could take a path that long.
    EXPECT_THAT(changed.output, HasSubstr("\nfile modified: " + (wide / last).string() + "/a/a/"));
    EXPECT_TRUE(changed.output.ends_with("/a/bottom\n")) << changed.output.substr(0, 500);
}

// --deep signs nested bundles first, each only if verification would read
// its Info.plist; the outer bundle is held to the same rule.
TEST_F(CodesignTest, DeepSigningRefusesAnInfoPlistVerificationWouldNotRead)
{
    const fs::path keys = identity("team");
    for (const std::string plist :
         {"Contents/Info.plist", "Contents/Library/LoginItems/Quillbox Helper.app/Contents/Info.plist"}) {
        // Named after the length of the path so that the two rounds do not share a bundle:
        // Contents/Info.plist has 19 characters and gives Quillbox19.app.
        const auto bundle = app("Quillbox" + std::to_string(plist.size()) + ".app", {"--nested"});
        writeFile(bundle / plist, "not a property list");
        const fs::path seal = bundle / "Contents/_CodeSignature/CodeResources";
        // The outer seal is compared in both rounds. A refusal in the helper, too, must come
        // before the outer bundle is sealed again.
        const std::string sealBefore = readFile(seal);
        const auto result = codesign({"--sign", (keys / "team.key").string(), "--cert",
                                      (keys / "team.pem").string(), "--deep", bundle.string()});
        EXPECT_EQ(result.status, 1) << plist;
        EXPECT_THAT(result.output, HasSubstr("Info.plist is not a valid property list")) << plist;
        EXPECT_EQ(readFile(seal), sealBefore) << plist;
    }
}

TEST_F(CodesignTest, UsageErrorsExitTwo)
{
    // In turn: no arguments, a mode without a bundle, two modes at once and an unknown option.
    // Status 2 keeps a wrong call apart from status 1, a bundle that was refused, and x.app need
    // not exist because the arguments are rejected first.
    EXPECT_EQ(codesign({}).status, 2);
    EXPECT_EQ(codesign({"--verify"}).status, 2);
    EXPECT_EQ(codesign({"--verify", "-d", "x.app"}).status, 2);
    EXPECT_EQ(codesign({"--bogus", "x.app"}).status, 2);
}

}  // namespace
}  // namespace qb::test
