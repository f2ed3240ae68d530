// The platform's property-list reader (Info.plist of the installer and of the
// apps it meets, in XML or binary form): no input aborts it, and every string
// it hands out is UTF-8 without NUL, the same through each way of asking, and
// what libplist is given builds no more nodes and levels than measured.
#include "property_list_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes = qb::fuzz::text(data, size);
    qb::fuzz::checkInstallersReading(platform::PropertyList::dictionaryFromBytes(bytes));
    qb::fuzz::checkTreeWithinMeasure(bytes);
    return 0;
}
