/*
 * Copies libarchive's last error text, or the fallback when that is null.
 */
#include "common/archive_error.h"

#include <archive.h>

namespace qbtools {

std::string archiveErrorText(archive* a, const char* fallback)
{
    const char* text = archive_error_string(a);
    return text ? text : fallback;
}

}  // namespace qbtools
