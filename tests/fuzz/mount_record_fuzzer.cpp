// The record beside an attached mount point, which the file manager reads
// when it copies out of a mounted image: what decodes is written back in a
// form that decodes to the same record.
#include "fuzz_support.h"
#include "platform/stand_in_mount_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto record = platform::decodeStandInMountRecord(qb::fuzz::text(data, size));
    if (!record) return 0;
    const std::string encoded = platform::encodeStandInMountRecord(*record);
    const auto again = platform::decodeStandInMountRecord(encoded);
    qb::fuzz::check(again && again->device == record->device && again->inode == record->inode &&
                        again->mode == record->mode && again->memberModes == record->memberModes,
                    "a record survives being written back");
    qb::fuzz::check(platform::encodeStandInMountRecord(*again) == encoded, "the written form is canonical");
    return 0;
}
