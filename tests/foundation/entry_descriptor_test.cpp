/*
 * Checks which entry files EntryDescriptor accepts and how it refuses the rest. Only "kind" is
 * required, and its text is kept as written, without a check against known editions. Refusals are
 * matched by error kind and by the dotted path to the offending key.
 */
#include "foundation/entry_descriptor.h"

#include <gtest/gtest.h>

#include "decoding_expectations.h"

using Kind = platform::JsonDecodingError::Kind;

namespace {

TEST(EntryDescriptor, DecodesTheEntryFile)
{
    const Tid tid{"1", "022", "007", "4"};
    // An explicit null reads like an absent key, but an empty channelId stays an empty string.
    // Keys are case-sensitive, so "Kind":1 is ignored as an extra. Tid parts are strings, which
    // keeps the leading zeros of "022" and "007".
    const std::pair<const char*, EntryDescriptor> cases[] = {
        {R"({"kind":"personal"})", {"personal", std::nullopt, std::nullopt}},
        {R"({"kind":"enterprise","tid":null,"channelId":null})", {"enterprise", std::nullopt, std::nullopt}},
        {R"({"Kind":1,"kind":"Personal","extra":{"a":[null]}})", {"Personal", std::nullopt, std::nullopt}},
        {R"({"kind":"channel","channelId":"","tid":{"tod2":"4","tod1":"007","tid2":"022","tid1":"1","x":0}})",
         {"channel", "", tid}},
        {"\n{ \"channelId\" : \"acme\" ,\t\"kind\" : \"channel\" }\n", {"channel", "acme", std::nullopt}},
    };
    for (const auto& [document, expected] : cases)
        EXPECT_EQ(EntryDescriptor::fromJson(document), expected) << document;
}

TEST(EntryDescriptor, RefusesMalformedEntryFiles)
{
    // An optional object must still be complete once present: leaving out tod2 fails at
    // "tid.tod2". Errors about the whole document carry an empty path.
    const std::tuple<const char*, Kind, const char*> cases[] = {
        {R"({})", Kind::keyNotFound, "kind"},
        {R"({"kind":null})", Kind::valueNotFound, "kind"},
        {R"({"kind":7})", Kind::typeMismatch, "kind"},
        {R"({"kind":"channel","channelId":42})", Kind::typeMismatch, "channelId"},
        {R"({"kind":"channel","tid":"1234"})", Kind::typeMismatch, "tid"},
        {R"({"kind":"channel","tid":{"tid1":"1","tid2":"2","tod1":"3"}})", Kind::keyNotFound, "tid.tod2"},
        {R"({"kind":"channel","tid":{"tid1":1,"tid2":"2","tod1":"3","tod2":"4"}})", Kind::typeMismatch,
         "tid.tid1"},
        {R"({"kind":"channel","tid":{"tid1":"1","tid2":null,"tod1":"3","tod2":"4"}})", Kind::valueNotFound,
         "tid.tid2"},
        {R"(["kind"])", Kind::typeMismatch, ""},
        {"", Kind::dataCorrupted, ""},
    };
    for (const auto& [document, kind, path] : cases)
        qb::test::expectDecodingError(EntryDescriptor::fromJson, document, kind, path);
}

}  // namespace
