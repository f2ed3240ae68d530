// A strings table (Localizable.strings) from the bundle: every text it yields,
// and every text formatted from it, is UTF-8 without NUL.
#include "foundation/l10n.h"
#include "fuzz_support.h"
#include "platform/property_list.h"
#include "platform/strings_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes = qb::fuzz::text(data, size);
    const auto file = qb::fuzz::scratch() / "Localizable.strings";
    qb::fuzz::writeFile(file, bytes);
    const auto table = platform::StringsTable::read(file);
    for (const auto& [key, expected] : platform::PropertyList::dictionaryFromBytes(bytes).stringEntries()) {
        const auto text = table.lookup(key);
        qb::fuzz::check(text == expected, "the table holds each string entry");
        const std::string formatted = L10n::substitute(*text, {"/Applications/Quillbox.app", "1.2.3"});
        qb::fuzz::check(platform::isValidUtf8(formatted) && formatted.find('\0') == std::string::npos,
                        "a formatted text is UTF-8 without NUL");
    }
    return 0;
}
