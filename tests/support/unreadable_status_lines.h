#pragma once

namespace qb::test {

// Status lines the HTTP client cannot read: a code of other than three digits
// (or one below 100), an HTTP version it does not speak, no HTTP at all.
inline constexpr const char* kUnreadableStatusLines[] = {
    "HTTP/1.1 2000 OK", "HTTP/1.1 1000 OK", "HTTP/1.1 20 OK",   "HTTP/1.1 0200 OK",
    "HTTP/1.1 020 OK",  "HTTP/1.1 20O OK",  "HTTP/1.1 2 00 OK", "HTTP/1.1 099 OK",
    "HTTP/1.1 -200 OK", "HTTP/9.9 200 OK",  "HTTP/3 200",       "ICY 200 OK",
};

}  // namespace qb::test
