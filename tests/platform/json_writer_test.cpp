/*
 * Tests a writer that builds compact JSON text through chained calls, in the order of those calls,
 * and returns it with str(). Strings are escaped, slashes included, and text that is not UTF-8 or
 * a number that is not finite throws an encoding error.
 */
#include "platform/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

using platform::JsonEncodingError;
using platform::JsonWriter;

namespace {

std::string written(std::string_view text)
{
    JsonWriter writer;
    writer.value(text);
    return writer.str();
}

TEST(JsonWriter, EscapesStringsCompactlyWithSlashes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"/Applications/Quillbox.app", R"("\/Applications\/Quillbox.app")"},
        {"https://h/x", R"("https:\/\/h\/x")"},
        {"quote\" back\\", R"("quote\" back\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
    };
    for (const auto& [text, json] : cases) EXPECT_EQ(written(text), json) << text;
}

TEST(JsonWriter, RefusesTextThatIsNotUtf8)
{
    // In order: a byte UTF-8 does not use, a lead byte with nothing after it, an overlong slash, a
    // surrogate, and a code point above U+10FFFF.
    for (std::string bad : {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
        EXPECT_THROW(written(bad), JsonEncodingError) << bad.size();
}

TEST(JsonWriter, WritesMembersInOrderAndSkipsAbsentOptionals)
{
    // Writes itself as a whole object; field() puts the key before it.
    struct Inner {
        std::int64_t n;
        void encode(JsonWriter& writer) const { writer.beginObject().field("n", n).endObject(); }
    };
    JsonWriter writer;
    // An absent optional leaves out its key as well, not writing null; null() is the explicit way
    // to write one.
    writer.beginObject()
        .field("z", "last-first")
        .field("max", std::numeric_limits<std::int64_t>::max())
        .field("min", std::numeric_limits<std::int64_t>::min())
        .optionalField("absent", std::optional<std::string>())
        .optionalField("present", std::optional<std::string>("p"))
        .field("flag", false)
        .field("inner", Inner{1})
        .optionalField("noInner", std::optional<Inner>())
        .key("list")
        .beginArray()
        .value(1)
        .value("a")
        .null()
        .beginObject()
        .endObject()
        .endArray()
        .field("ratio", 0.25)
        .endObject();
    EXPECT_EQ(writer.str(),
              R"({"z":"last-first","max":9223372036854775807,"min":-9223372036854775808,"present":"p",)"
              R"("flag":false,"inner":{"n":1},"list":[1,"a",null,{}],"ratio":0.25})");
}

TEST(JsonWriter, RefusesNumbersThatAreNotFinite)
{
    JsonWriter writer;
    EXPECT_THROW(writer.value(std::numeric_limits<double>::quiet_NaN()), JsonEncodingError);
    EXPECT_THROW(writer.value(std::numeric_limits<double>::infinity()), JsonEncodingError);
}

}  // namespace
