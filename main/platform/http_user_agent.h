#pragma once

#include <string>

#include "platform/bundle.h"

namespace platform {

// The User-Agent of every exchange, in the shape of the platform's own URL
// loading: "<bundle name>/<version> libcurl/<version> (<system>; <machine>)",
// e.g. "Quillbox%20Installer/1.0 libcurl/7.88.1 (Linux; x86_64)". Some web
// application firewalls refuse a request that carries none.
//
// The name is CFBundleName, else CFBundleExecutable, else the process's name;
// the version CFBundleShortVersionString, else CFBundleVersion, else none (and
// no "/"). The library and system come from libcurl and uname at run time.
// Every byte outside the token characters is percent-encoded, so nothing a
// bundle holds can add header bytes.
std::string httpUserAgent(const Bundle& bundle);

// Of the main bundle, read at each call: the main bundle may be replaced in tests.
std::string httpUserAgent();

}  // namespace platform
