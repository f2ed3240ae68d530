/*
 * Appends compact JSON to one string as the calls arrive, without building a tree. A stack holds
 * one flag per open container, telling whether it has content yet, and a second flag marks a key
 * that awaits its value; together they decide where commas go. Callers must balance open and
 * close, and follow each key with one value.
 */
#include "platform/json_writer.h"

#include <charconv>
#include <cmath>

#include "platform/utf8.h"

namespace platform {

// For {"a":1,"b":2}, key "a" finds the flag false and only sets it, value 1 consumes afterKey_ and
// adds no comma, and key "b" finds the flag true and writes one.
void JsonWriter::beforeValue()
{
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!nonEmpty_.empty()) {
        if (nonEmpty_.back()) out_ += ',';
        nonEmpty_.back() = true;
    }
}

JsonWriter& JsonWriter::open(char bracket)
{
    // Must precede the push, so that the comma and the flag apply to the enclosing container and
    // not the new one.
    beforeValue();
    out_ += bracket;
    nonEmpty_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::close(char bracket)
{
    out_ += bracket;
    nonEmpty_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name)
{
    beforeValue();
    appendEscaped(name);
    out_ += ':';
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text)
{
    beforeValue();
    appendEscaped(text);
    return *this;
}

JsonWriter& JsonWriter::value(bool flag)
{
    beforeValue();
    out_ += flag ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::value(double number)
{
    // Checked before anything is appended, so this throw leaves the output and the comma state
    // unchanged.
    if (!std::isfinite(number)) throw JsonEncodingError("cannot write a number that is not finite as JSON");
    beforeValue();
    char buffer[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // which fits the buffer; 1.0 becomes "1".
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, end);
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t number)
{
    beforeValue();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::unsignedInteger(std::uint64_t number)
{
    beforeValue();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::null()
{
    beforeValue();
    out_ += "null";
    return *this;
}

void JsonWriter::appendEscaped(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        if (c >= 0x80) {
            std::size_t length = utf8SequenceLength(text);
            if (length == 0) throw JsonEncodingError("cannot write text that is not valid UTF-8 as JSON");
            out_.append(text.substr(0, length));
            text.remove_prefix(length);
            continue;
        }
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            // JSON allows this escape but doesn't require it; readers get a plain slash back.
            case '/':
                out_ += "\\/";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out_ += "\\u00";
                    out_ += hex[c >> 4];
                    out_ += hex[c & 0x0F];
                } else {
                    out_ += static_cast<char>(c);
                }
        }
        text.remove_prefix(1);
    }
    out_ += '"';
}

}  // namespace platform
