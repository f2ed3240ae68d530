/*
 * Tests a reader that parses a JSON object and hands out its members by name and type, throwing a
 * decoding error with a kind, a key path and a text when something does not fit. Most failure
 * tests go through one helper that parses, runs a small reading function and returns the error, so
 * syntax errors and member errors are examined alike. The rest cover exact 64-bit integers,
 * repeated names, nested maps, short error texts and the stepping over of unread values.
 */
#include "platform/json_object_reader.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/utf8.h"

using platform::JsonDecodingError;
using platform::JsonObjectReader;
using Kind = JsonDecodingError::Kind;

namespace {

// Stands for a caller's own type: the reader builds it through the static decode, which gets a
// reader for the nested object. Here x must be present, while label may be missing or null.
struct Point {
    std::int64_t x;
    std::optional<std::string> label;
    static Point decode(const JsonObjectReader& object)
    {
        return Point{object.required<std::int64_t>("x"), object.optional<std::string>("label")};
    }
};

// Runs `read` on `document` and returns the decoding error it throws.
template <class Read>
JsonDecodingError decodingError(std::string_view document, Read read)
{
    // Parsing and reading are both inside the try, so the error may come from either. An exception
    // of another type passes through and fails the calling test.
    try {
        read(JsonObjectReader::parse(document));
    } catch (const JsonDecodingError& error) {
        return error;
    }
    // Records the failure without throwing, so the function still needs an error to return; its
    // text "none" then usually fails the caller's checks as well.
    ADD_FAILURE() << "no decoding error for " << document;
    return JsonDecodingError(Kind::dataCorrupted, {}, "none");
}

TEST(JsonObjectReader, ReadsTypedMembersAndIgnoresOthers)
{
    auto object = JsonObjectReader::parse(R"( { "s" : "a\/b\u00e9", "i": -42, "b": true, "d": 1.5,
        "o": {"x": 7, "label": null}, "Extra": [1, {"deep": null}] } )");
    EXPECT_EQ(object.required<std::string>("s"), "a/b\xC3\xA9");
    EXPECT_EQ(object.required<std::int64_t>("i"), -42);
    EXPECT_TRUE(object.required<bool>("b"));
    EXPECT_EQ(object.required<double>("d"), 1.5);
    Point point = object.required<Point>("o");
    EXPECT_EQ(point.x, 7);
    EXPECT_FALSE(point.label.has_value());
    EXPECT_FALSE(object.optional<std::string>("missing").has_value());
    EXPECT_TRUE(object.contains("Extra"));
}

TEST(JsonObjectReader, IntegersAreExactAcrossTheWholeRange)
{
    auto object = JsonObjectReader::parse(
        R"({"max": 9223372036854775807, "min": -9223372036854775808, "odd": 9007199254740993,
            "whole": 2.0, "exponent": 1e3, "zero": -0})");
    EXPECT_EQ(object.required<std::int64_t>("max"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(object.required<std::int64_t>("min"), std::numeric_limits<std::int64_t>::min());
    // This is 2^53 + 1, which a double cannot hold; going through one would give 9007199254740992.
    EXPECT_EQ(object.required<std::int64_t>("odd"), 9007199254740993);
    EXPECT_EQ(object.required<std::int64_t>("whole"), 2);
    EXPECT_EQ(object.required<std::int64_t>("exponent"), 1000);
    EXPECT_EQ(object.required<std::int64_t>("zero"), 0);
}

TEST(JsonObjectReader, WholeNumbersWithAFractionOrExponentAreJudgedOnTheirDigits)
{
    // The exponent moves the decimal point, and what is left behind the point must be zeros. So
    // 922337203685477580.7e1 is exactly the largest 64-bit integer, 12.30e1 is 123.0, and 0.0e400
    // is zero although its exponent is beyond a double's range.
    const std::pair<const char*, std::int64_t> accepted[] = {
        {"1e16", 10000000000000000},
        {"9007199254740993.0", 9007199254740993},  // a double would read ...992
        {"9007199254740994.0", 9007199254740994},
        {"9223372036854775807.000", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808.0", std::numeric_limits<std::int64_t>::min()},
        {"-9.223372036854775808e18", std::numeric_limits<std::int64_t>::min()},
        {"922337203685477580.7e1", std::numeric_limits<std::int64_t>::max()},
        {"12.30e1", 123},
        {"1230e-1", 123},
        {"0.0e400", 0},
        {"-0.0", 0},
        {"5E+0", 5},
    };
    for (const auto& [literal, value] : accepted) {
        const auto object = JsonObjectReader::parse(std::string(R"({"n": )") + literal + "}");
        EXPECT_EQ(object.required<std::int64_t>("n"), value) << literal;
        // The same literal must also read as a double, rounded as the cast rounds the integer.
        EXPECT_EQ(object.required<double>("n"), static_cast<double>(value)) << literal;
    }
    // The reason depends on the digits: 1e-400 would underflow to zero as a double but is still a
    // fraction, while 1e19 is whole and merely too large. 9223372036854775808.0 is one above the
    // maximum and -9223372036854775809e0 one below the minimum.
    const std::pair<const char*, const char*> refused[] = {
        {"10.0000000000000001", "not a whole number"},  // a double would read 10
        {"123e-1", "not a whole number"},
        {"1.5e0", "not a whole number"},
        {"1e-400", "not a whole number"},
        {"9223372036854775808.0", "outside the 64-bit integer range"},
        {"9.223372036854775808e18", "outside the 64-bit integer range"},
        {"-9223372036854775809e0", "outside the 64-bit integer range"},
        {"1e19", "outside the 64-bit integer range"},
        {"1e300", "outside the 64-bit integer range"},
    };
    for (const auto& [literal, reason] : refused) {
        auto error = decodingError(std::string(R"({"n": )") + literal + "}",
                                   [](const JsonObjectReader& o) { o.required<std::int64_t>("n"); });
        EXPECT_EQ(error.kind(), Kind::dataCorrupted) << literal;
        EXPECT_EQ(error.keyPath(), "n") << literal;
        EXPECT_NE(std::string(error.what()).find(reason), std::string::npos)
            << literal << ": " << error.what();
    }
    // Read as a double, a fractional literal keeps its value.
    EXPECT_EQ(JsonObjectReader::parse(R"({"d": 10.0000000000000001})").required<double>("d"), 10.0);
}

TEST(JsonObjectReader, ErrorTextsQuoteAShortExcerptInValidUtf8)
{
    // A million bytes, so a text that quoted its input whole would be far over the 400 bytes
    // allowed below.
    const std::string huge(1'000'000, 'a');
    const std::string documents[] = {
        "{\"s\": \"" + huge,                              // an unterminated string
        "{\"s\": \"" + huge + "\xFF\"}",                  // a byte that is not UTF-8, far in
        "{\"s\": \"\xE2\x82\"}",                          // a character cut short
        "{\"n\": 1" + std::string(1'000'000, '0') + "}",  // a number too large for a double
        "{\"" + huge + "\": 1 2}",
    };
    for (const std::string& document : documents) {
        // The reading function is empty, so the error has to come from parsing itself.
        auto error = decodingError(document, [](const JsonObjectReader&) {});
        const std::string text = error.what();
        EXPECT_EQ(error.kind(), Kind::dataCorrupted);
        EXPECT_LT(text.size(), 400u) << text.substr(0, 400);
        // Shortening must not cut a character in half, and bad input bytes must not be copied into
        // the text.
        EXPECT_TRUE(platform::isValidUtf8(text)) << testing::PrintToString(text.substr(0, 400));
        EXPECT_NE(text.find("not valid JSON: "), std::string::npos) << text.substr(0, 400);
    }
    // The decoder's own words stay, with the end of what it read.
    const std::string cut =
        decodingError("{\"s\": \"" + huge + "\xFF\"}", [](const JsonObjectReader&) {}).what();
    // E2 80 A6 is an ellipsis, standing for the dropped beginning. The literal is split after it
    // because a hex escape would otherwise swallow the letters "aaaa" as further digits.
    EXPECT_NE(cut.find("ill-formed UTF-8 byte; last read: '\xE2\x80\xA6"
                       "aaaa"),
              std::string::npos)
        << cut;
    // EF BF BD is U+FFFD, the replacement character, shown where the input had the byte FF.
    EXPECT_NE(cut.find("aaa\xEF\xBF\xBD'"), std::string::npos) << cut;

    // Member names on a key path are shortened too.
    auto nested = decodingError("{\"" + huge + "\": {\"x\": \"1\"}}",
                                [](const JsonObjectReader& o) { o.requiredMap<Point>(o.keys().front()); });
    EXPECT_EQ(nested.kind(), Kind::typeMismatch);
    // The path in the error still ends in the member that failed, although the text made from it
    // is shortened.
    EXPECT_EQ(nested.codingPath().back(), "x");
    EXPECT_LT(std::string(nested.what()).size(), 400u);
}

// One row for the parameterised tests below. The document is a string_view so that it can carry a
// length and hold NUL bytes; an empty keyPath means that the error belongs to the document as a
// whole.
struct MemberCase {
    std::string_view document;
    Kind kind;
    const char* keyPath;
};

class RequiredIntegerErrors : public testing::TestWithParam<MemberCase> {};

TEST_P(RequiredIntegerErrors, NameKindAndKeyPath)
{
    const auto& c = GetParam();
    auto error = decodingError(c.document, [](const JsonObjectReader& o) { o.required<std::int64_t>("n"); });
    EXPECT_EQ(error.kind(), c.kind) << c.document;
    EXPECT_EQ(error.keyPath(), c.keyPath) << c.document;
    // With an empty path there is no quoted name to look for in the text.
    if (*c.keyPath) {
        EXPECT_NE(std::string(error.what()).find(std::string("\"") + c.keyPath + "\""), std::string::npos)
            << error.what();
    }
}

// "N" does not match "n", so names are case-sensitive. A null counts as a missing value, not a
// missing key, and true or "12" is not converted to a number. A number that is no 64-bit integer
// is corrupted data, not a type mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequiredIntegerErrors,
    testing::Values(MemberCase{R"({})", Kind::keyNotFound, "n"},
                    MemberCase{R"({"N": 1})", Kind::keyNotFound, "n"},
                    MemberCase{R"({"n": null})", Kind::valueNotFound, "n"},
                    MemberCase{R"({"n": "12"})", Kind::typeMismatch, "n"},
                    MemberCase{R"({"n": true})", Kind::typeMismatch, "n"},
                    MemberCase{R"({"n": [1]})", Kind::typeMismatch, "n"},
                    MemberCase{R"({"n": 1.5})", Kind::dataCorrupted, "n"},
                    MemberCase{R"({"n": 9223372036854775808})", Kind::dataCorrupted, "n"},
                    MemberCase{R"({"n": -9223372036854775809})", Kind::dataCorrupted, "n"},
                    MemberCase{R"({"n": 1e300})", Kind::dataCorrupted, "n"}));

class DocumentErrors : public testing::TestWithParam<MemberCase> {};

TEST_P(DocumentErrors, FailAtTheTopLevel)
{
    auto error = decodingError(GetParam().document, [](const JsonObjectReader&) {});
    EXPECT_EQ(error.kind(), GetParam().kind) << GetParam().document;
    // No member has been entered yet, so the path has no elements.
    EXPECT_TRUE(error.codingPath().empty());
}

// Rows with a length count the NUL byte in: "{}", the NUL and "junk" make 7. Without the length
// the view would end at the NUL and the document would look valid. Well-formed JSON that is not an
// object is a type mismatch, not corrupted data.
INSTANTIATE_TEST_SUITE_P(Cases, DocumentErrors,
                         testing::Values(MemberCase{"", Kind::dataCorrupted, ""},
                                         MemberCase{"{", Kind::dataCorrupted, ""},
                                         MemberCase{"{} {}", Kind::dataCorrupted, ""},
                                         // A NUL byte does not end the document.
                                         MemberCase{{"{}\0junk", 7}, Kind::dataCorrupted, ""},
                                         MemberCase{{"{\"a\": 1}\0", 9}, Kind::dataCorrupted, ""},
                                         MemberCase{{"{\"a\": \0 1}", 10}, Kind::dataCorrupted, ""},
                                         MemberCase{"{\"a\": \"\xFF\"}", Kind::dataCorrupted, ""},
                                         MemberCase{"[]", Kind::typeMismatch, ""},
                                         MemberCase{"\"text\"", Kind::typeMismatch, ""},
                                         MemberCase{"null", Kind::typeMismatch, ""}));

TEST(JsonObjectReader, OptionalMembersAreAbsentWhenMissingOrNullButCheckedOtherwise)
{
    auto object = JsonObjectReader::parse(R"({"nul": null, "num": 3})");
    EXPECT_FALSE(object.optional<std::string>("nul").has_value());
    // Null is absent for a decoded type too, so Point::decode is not reached, which would have
    // failed on the missing x.
    EXPECT_FALSE(object.optional<Point>("nul").has_value());
    auto error =
        decodingError(R"({"num": 3})", [](const JsonObjectReader& o) { o.optional<std::string>("num"); });
    // A present value of the wrong type throws; it is not treated as absent.
    EXPECT_EQ(error.kind(), Kind::typeMismatch);
    EXPECT_EQ(error.keyPath(), "num");
}

TEST(JsonObjectReader, NestedErrorsNameTheWholeKeyPath)
{
    auto error = decodingError(R"({"points": {"a": {"x": 1}, "b": {"x": "2"}}})",
                               [](const JsonObjectReader& o) { o.requiredMap<Point>("points"); });
    EXPECT_EQ(error.kind(), Kind::typeMismatch);
    // Member "a" decodes without trouble, so the path must name "b", the map entry that failed,
    // between the map and the field. The text joins the three with dots.
    EXPECT_EQ(error.codingPath(), (std::vector<std::string>{"points", "b", "x"}));
    EXPECT_NE(std::string(error.what()).find("\"points.b.x\""), std::string::npos) << error.what();
}

TEST(JsonObjectReader, MapsDecodeEveryMember)
{
    auto object =
        JsonObjectReader::parse(R"({"m": {"b": {"x": 2}, "a": {"x": 1, "label": "one"}}, "e": {}})");
    auto map = object.requiredMap<Point>("m");
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("a").label, "one");
    EXPECT_EQ(map.at("b").x, 2);
    // An empty object gives an empty map, which differs from the missing optional map below, where
    // there is no map at all.
    EXPECT_TRUE(object.requiredMap<Point>("e").empty());
    EXPECT_FALSE(object.optionalMap<Point>("none").has_value());
}

TEST(JsonObjectReader, ARepeatedNameReadsItsLastMember)
{
    auto object = JsonObjectReader::parse(R"({"n": 1, "m": {"a": {"x": 1}}, "n": 2, "m": {"b": {"x": 3}}})");
    EXPECT_EQ(object.required<std::int64_t>("n"), 2);
    const auto map = object.requiredMap<Point>("m");
    // The later "m" replaces the earlier one whole; the two are not merged, so "a" is gone.
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("b").x, 3);
    // A repeated name is listed once, and the names come sorted, not in document order, where "n"
    // is first.
    EXPECT_EQ(object.keys(), (std::vector<std::string>{"m", "n"}));
    // A name written with escapes is the same name.
    EXPECT_EQ(JsonObjectReader::parse(R"({"\u006e": 1, "n\u0000": 2})").required<std::int64_t>("n"), 1);
    // The escaped and the plain spelling count as a repeat, so the later value, 3, is read. In the
    // document before, the name with a NUL at its end is a different one and leaves the 1 alone.
    EXPECT_EQ(JsonObjectReader::parse(R"({"n": 1, "\u006e": 3})").required<std::int64_t>("n"), 3);
}

// Ignored members are stepped over in the text: whatever they hold, the
// members around them read as written.
TEST(JsonObjectReader, StepsOverIgnoredMembersOfAnyShape)
{
    // An array nested 100,000 levels deep, which stepping over with one call per level could
    // exhaust the stack on.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // The strings hold brackets and quotes that must not count as structure. In "\\" the second
    // backslash is itself escaped, so the quote after it does close the string.
    const std::string skipped[] = {
        R"("a } ] , : { [ string")",
        R"("escaped \" quote } and \\")",
        R"("\\")",
        R"("\\\"}")",
        R"({"n": 99, "inner": {"after": "x"}, "s": "}"})",
        R"([1, "]", {"]": "["}, [[], {}], -0.5e-3, true, null])",
        "-12.5E+3",
        "0",
        "true",
        "null",
        "{}",
        "[]",
        deep,
        "\"\xE2\x80\xA6 \xF0\x9F\x98\x80\"",
    };
    for (const std::string& value : skipped) {
        // The value lies between "n" and "after", so a wrong idea of where it ends would spoil
        // "after" or "t". The document opens with a UTF-8 byte order mark and has uneven
        // whitespace around its colons and commas, which must be accepted too.
        const std::string document =
            "\xEF\xBB\xBF {\"n\":1,\"skip\" :\n\t" + value + "\r\n, \"after\" : \"x\" ,\"t\":[0]}";
        // Cut to 60 bytes because the deep value is 200,000 long.
        SCOPED_TRACE(value.substr(0, 60));
        const auto object = JsonObjectReader::parse(document);
        EXPECT_EQ(object.required<std::int64_t>("n"), 1);
        EXPECT_EQ(object.required<std::string>("after"), "x");
        // One skipped value has members "n" and "after" of its own; they must neither show up here
        // nor replace the outer ones.
        EXPECT_EQ(object.keys(), (std::vector<std::string>{"after", "n", "skip", "t"}));
        // Reading the array as a string fails on purpose, to show that the type of a member behind
        // the skipped value is still known.
        const auto t =
            decodingError(document, [](const JsonObjectReader& o) { o.required<std::string>("t"); });
        EXPECT_EQ(t.kind(), Kind::typeMismatch);
        EXPECT_NE(std::string(t.what()).find("found an array"), std::string::npos) << t.what();
    }
}

}  // namespace
