/*
 * Checks that the User-Agent text is built from a bundle's name and version, percent-encoded,
 * followed by the libcurl version and the system name and machine. One test writes bundles with
 * different Info.plist keys and compares the whole text. The other sends a request to a local
 * HTTPS server and looks at the headers that arrive. Both put a hostile name in the C library's
 * global process name while they run, because that name is the last fallback when the bundle names
 * nothing.
 */
#include "platform/http_user_agent.h"

#include <curl/curl.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/utsname.h>

#include <algorithm>
#include <map>

#include "platform/http_client.h"
#include "support/https_test_server.h"
#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// A process name that must not reach the header as it is: a space, and a line
// break that would start a header of its own.
constexpr const char* kHostileProcessName = "Quillbox Installer\r\nX-Injected: 1";
// Letters, digits and the hyphen stay as they are; the space becomes %20, the line break %0D%0A
// and the colon %3A.
constexpr const char* kHostileProcessNameEncoded = "Quillbox%20Installer%0D%0AX-Injected%3A%201";

// The process's name, as the C library took it from argv[0], for a while.
class ProcessName {
public:
    explicit ProcessName(std::string name) : name_(std::move(name)), previous_(program_invocation_short_name)
    {
        // The global now points into this object's own buffer, so the object must outlive whatever
        // reads the name. The destructor's body runs before name_ is destroyed, so the old pointer
        // is back before the buffer goes.
        program_invocation_short_name = name_.data();
    }
    ~ProcessName() { program_invocation_short_name = previous_; }
    // A copy would restore the global a second time, possibly while the original is still in use.
    ProcessName(const ProcessName&) = delete;
    ProcessName& operator=(const ProcessName&) = delete;

private:
    std::string name_;
    char* previous_;
};

// With no keys this still writes an Info.plist, holding an empty dictionary, so the fallback is
// tested on a readable file.
platform::Bundle bundleWithInfo(const fs::path& path, const std::map<std::string, std::string>& keys)
{
    fs::create_directories(path / "Contents");
    plist_t info = plist_new_dict();
    for (const auto& [key, value] : keys)
        plist_dict_set_item(info, key.c_str(), plist_new_string(value.c_str()));
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(info, &xml, &length);
    qb::test::writeFile(path / "Contents/Info.plist", std::string(xml, length));
    plist_to_xml_free(xml);
    // The dictionary owns the string nodes added to it, so freeing it releases them too; the XML
    // text is a separate allocation.
    plist_free(info);
    return platform::Bundle(path);
}

TEST(HttpUserAgent, BundleNameAndVersionEncodedThenLibraryAndSystemAtRunTime)
{
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    // Taken from the running libcurl and kernel, so the expected text fits whichever machine runs
    // the test.
    const std::string rest = std::string(" libcurl/") + curl_version_info(CURLVERSION_NOW)->version + " (" +
                             system.sysname + "; " + system.machine + ")";

    // A slash inside the version is encoded, so the plain one still separates name from version:
    // "1/2 (x)" turns into "1%2F2%20%28x%29".
    const struct {
        const char* what;
        std::map<std::string, std::string> keys;
        std::string product;
    } rows[] = {
        {"the platform's shape",
         {{"CFBundleName", "Quillbox Installer"},
          {"CFBundleShortVersionString", "1.0.0"},
          {"CFBundleVersion", "100"},
          {"CFBundleExecutable", "qb"}},
         "Quillbox%20Installer/1.0.0"},
        {"bytes that could end or split the header",
         {{"CFBundleName", "Evil\r\nX-Injected: 1"}, {"CFBundleShortVersionString", "1/2 (x)\x01\xC3\xA9%"}},
         "Evil%0D%0AX-Injected%3A%201/1%2F2%20%28x%29%01%C3%A9%25"},
        {"the executable's name and the build version in their place",
         {{"CFBundleExecutable", "Quillbox Installer"}, {"CFBundleVersion", "77"}},
         "Quillbox%20Installer/77"},
        {"empty texts count as missing, no version no slash",
         {{"CFBundleName", ""}, {"CFBundleShortVersionString", ""}, {"CFBundleExecutable", "qb"}},
         "qb"},
        {"nothing in the bundle: the process's name, encoded as well", {}, kHostileProcessNameEncoded},
    };
    // In place for every row, so a row whose bundle has a name also proves that the bundle goes
    // before the process.
    const ProcessName processName(kHostileProcessName);
    qb::test::ScratchFolder scratch;
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto bundle = bundleWithInfo(scratch / ("b" + std::to_string(index++) + ".app"), row.keys);
        const std::string agent = platform::httpUserAgent(bundle);
        EXPECT_EQ(agent, row.product + rest);
        // Holds for either signedness of char: a byte from 0x80 up is negative and fails the first
        // comparison, or is too large for the second.
        EXPECT_TRUE(std::all_of(agent.begin(), agent.end(), [](char c) { return c >= 0x20 && c < 0x7f; }));
    }
}

// What goes on the wire: the one header, with the name as encoded, and no
// header of the name's making.
TEST(HttpUserAgent, ReachesTheServerAsOneHeader)
{
    qb::test::HttpsTestServer server;
    server.route("/agent", 200, "ok");
    qb::test::ScratchFolder scratch;
    // The request carries no bundle, so the agent has to come from the main bundle, here one with
    // an empty Info.plist.
    platform::Bundle::setMainBundlePathForTesting(bundleWithInfo(scratch / "Nameless.app", {}).bundlePath());
    const ProcessName processName(kHostileProcessName);

    platform::HttpRequest request;
    request.url = server.url("/agent");
    platform::performHttpRequest(request);

    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    const auto agent = received[0].header("User-Agent");
    ASSERT_TRUE(agent);
    EXPECT_TRUE(agent->starts_with(std::string(kHostileProcessNameEncoded) + " libcurl/")) << *agent;
    EXPECT_EQ(agent, platform::httpUserAgent());
    EXPECT_EQ(received[0].header("X-Injected"), std::nullopt);
}

}  // namespace
