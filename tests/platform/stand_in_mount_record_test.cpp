/*
 * Encodes a mount record to text and decodes it again, then feeds the decoder damaged records. A
 * record without member modes differs from one with them, and the decoder has to keep that
 * difference. Decoding gives a whole record or nothing.
 */
#include "platform/stand_in_mount_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(StandInMountRecord, RoundTripsAnyMemberNameAndOnlyWholeRecordsDecode)
{
    platform::StandInMountRecord record;
    record.device = 2049;
    record.inode = 123456789012;
    record.mode = 0700;
    // The mode is written in octal, so 0700 appears as 700, while device and inode are decimal.
    EXPECT_EQ(platform::encodeStandInMountRecord(record), "quillbox-attach 2\n2049 123456789012 700\n");
    const auto attaching = platform::decodeStandInMountRecord(platform::encodeStandInMountRecord(record));
    ASSERT_TRUE(attaching);
    EXPECT_FALSE(attaching->memberModes) << "no modes until the attach completes";

    // From here the record has a modes section. Its names may hold line breaks and spaces because
    // a NUL ends each of them, as in "644 a\0".
    record.memberModes.emplace();
    (*record.memberModes)["App.app"] = 0755;
    (*record.memberModes)["App.app/line\nbreak and space %"] = 0644;
    const auto decoded = platform::decodeStandInMountRecord(platform::encodeStandInMountRecord(record));
    ASSERT_TRUE(decoded && decoded->memberModes);
    EXPECT_EQ(*decoded->memberModes, *record.memberModes);
    EXPECT_EQ(decoded->inode, record.inode);

    // The s suffix keeps the final NUL in the string; a conversion from a plain literal would stop
    // before it.
    const std::string good = "quillbox-attach 2\n1 2 755\nmodes\n644 a\0"s;
    // The rejected texts below are variations of this form, so it has to decode for their refusal
    // to mean anything.
    ASSERT_TRUE(platform::decodeStandInMountRecord(good));
    for (const std::string& bad : {
             "quillbox-attach 1\n1 2 755\n"s,               // another version
             "quillbox-attach 2\n1 2\n"s,                   // no mode
             "quillbox-attach 2\n1 2 758\n"s,               // not octal
             "quillbox-attach 2\n1 2 17777\n"s,             // beyond the permission bits
             "quillbox-attach 2\n1 2 755\nmodes\n644 a"s,   // a name without its end
             "quillbox-attach 2\n1 2 755\nmodes\n644 \0"s,  // an empty name
             "quillbox-attach 2\n1 2 755\nmode\n644 a\0"s,  // not the modes section
             good.substr(0, good.size() - 3),
         })
        EXPECT_FALSE(platform::decodeStandInMountRecord(bad)) << bad;
}

}  // namespace
