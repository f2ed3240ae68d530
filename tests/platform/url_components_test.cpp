#include "platform/url_components.h"

#include <gtest/gtest.h>

namespace {

using platform::UrlComponents;
using Text = std::optional<std::string>;

TEST(UrlComponents, KeepsEveryPartExactlyAsWritten)
{
    struct Case {
        const char* url;
        UrlComponents parts;
    };
    const Case cases[] = {
        {"https://cdn.example.test/q.dmg", {"https", {}, {}, "cdn.example.test", {}, "/q.dmg", {}, {}}},
        // No case folding, no decoding: "HTTPS" and a host in capitals stay as they are.
        {"HTTPS://CDN.Example.TEST:8443/a%2Fb?X=1&y#Frag",
         {"HTTPS", {}, {}, "CDN.Example.TEST", "8443", "/a%2Fb", "X=1&y", "Frag"}},
        {"https://user:secret@host/", {"https", "user", "secret", "host", {}, "/", {}, {}}},
        // Present but empty is not absent.
        {"https://@host/p?#", {"https", "", {}, "host", {}, "/p", "", ""}},
        {"https://:secret@host", {"https", "", "secret", "host", {}, "", {}, {}}},
        {"https://host:/", {"https", {}, {}, "host", "", "/", {}, {}}},
        // The host is what follows the last part before it, whatever it looks like.
        {"https://releases.example.com@evil.net/Q",
         {"https", "releases.example.com", {}, "evil.net", {}, "/Q", {}, {}}},
        {"https://[::1]:8443/x", {"https", {}, {}, "[::1]", "8443", "/x", {}, {}}},
        {"https:///Q.dmg", {"https", {}, {}, {}, {}, "/Q.dmg", {}, {}}},
        {"https:path", {"https", {}, {}, {}, {}, "path", {}, {}}},
        {"releases.example.com/Q.dmg", {{}, {}, {}, {}, {}, "releases.example.com/Q.dmg", {}, {}}},
        {"//host/p", {{}, {}, {}, "host", {}, "/p", {}, {}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parts = platform::parseUrl(c.url);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->scheme, c.parts.scheme);
        EXPECT_EQ(parts->user, c.parts.user);
        EXPECT_EQ(parts->password, c.parts.password);
        EXPECT_EQ(parts->host, c.parts.host);
        EXPECT_EQ(parts->port, c.parts.port);
        EXPECT_EQ(parts->path, c.parts.path);
        EXPECT_EQ(parts->query, c.parts.query);
        EXPECT_EQ(parts->fragment, c.parts.fragment);
    }
}

TEST(UrlComponents, RefusesWhatIsNotAUrl)
{
    for (const char* url : {
             "https://exa mple.com/m.json",  // a space
             "https://host/a b",             //
             "https://host/caf\xC3\xA9",     // not ASCII
             "https://host/\x01",            // a control character
             "https://host/%zz",             // a broken escape
             "https://host/%4",              //
             "https://host/a#b#c",           // a second "#"
             "https://ho[st/",               // brackets outside an IP literal
             "https://[::1/",                //
             "https://[::1]x/",              //
             "https://host:80a/",            // a port that is not digits
             "https://a@b@host/",            // "@" in the host
             "1https://host/",               // a scheme must start with a letter
             "ht_tp://host/",                //
             ":/path",                       // an empty scheme
         }) {
        EXPECT_FALSE(platform::parseUrl(url)) << url;
    }
}

}  // namespace
