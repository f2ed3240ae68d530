/*
 * Drains the calling thread's OpenSSL error queue into one text, so a second call straight
 * afterwards returns an empty string.
 */
#include "common/openssl_handles.h"

#include <openssl/err.h>

namespace qbtools {

std::string opensslErrors()
{
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

}  // namespace qbtools
