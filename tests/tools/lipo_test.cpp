// The architecture stand-in on hand-made Mach-O and ELF headers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "fixtures/fixture_tools.h"
#include "support/scratch_folder.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;

// Builds a header field by field: each appender returns the same object, so a whole header reads
// as one chain that ends by taking `data`.
class Bytes {
public:
    Bytes& be32(std::uint32_t v) { return put(v, 4, true); }
    Bytes& le32(std::uint32_t v) { return put(v, 4, false); }
    Bytes& be64(std::uint64_t v) { return put(v, 8, true); }
    Bytes& le16(std::uint32_t v) { return put(v, 2, false); }
    Bytes& be16(std::uint32_t v) { return put(v, 2, true); }
    Bytes& raw(const std::string& s)
    {
        data += s;
        return *this;
    }
    // Only grows the buffer, filling with zero bytes. Content already at or past `size` stays
    // whole, so this never cuts a header short.
    Bytes& padTo(std::size_t size)
    {
        if (data.size() < size) data.resize(size, '\0');
        return *this;
    }
    std::string data;

private:
    Bytes& put(std::uint64_t v, int size, bool big)
    {
        for (int i = 0; i < size; ++i) {
            // Picks which byte of `v` goes out next. For 0xcafebabe in four bytes, big-endian
            // shifts by 24, 16, 8, 0 and writes ca fe ba be; little-endian shifts by 0, 8, 16, 24
            // and writes be ba fe ca. With size 2 the upper half of a 32-bit argument is dropped.
            const int shift = big ? 8 * (size - 1 - i) : 8 * i;
            data += static_cast<char>((v >> shift) & 0xff);
        }
        return *this;
    }
};

// The x86_64 number is the i386 one plus 0x01000000, the 64-bit flag, so the whole word has to be
// compared to tell the two apart.
constexpr std::uint32_t kX86_64 = 0x01000007, kArm64 = 0x0100000c, kI386 = 7, kPpc = 18;

// A Mach-O header with no body: magic, CPU type, subtype and file type 2 (executable), then zeros
// up to the 32 bytes of a 64-bit header. The zeros also make the load command count 0.
std::string thin64le(std::uint32_t cpu, std::uint32_t sub)
{
    return Bytes().le32(0xfeedfacf).le32(cpu).le32(sub).le32(2).padTo(32).data;
}
// The 32-bit header has no trailing reserved word, hence 28 bytes instead of 32.
std::string thin32be(std::uint32_t cpu, std::uint32_t sub)
{
    return Bytes().be32(0xfeedface).be32(cpu).be32(sub).be32(2).padTo(28).data;
}

// A fat file whose slices start at 4096-byte boundaries.
std::string fat(const std::vector<std::string>& slices, bool wide = false)
{
    Bytes header;
    header.be32(wide ? 0xcafebabf : 0xcafebabe).be32(static_cast<std::uint32_t>(slices.size()));
    std::uint64_t offset = 4096;
    for (const auto& slice : slices) {
        // Reads the CPU type back from bytes 4 to 7 in little-endian order, so slices must come
        // from `thin64le`. The casts to unsigned char keep a byte of 0x80 or more from being
        // sign-extended over the others.
        const auto cpu = static_cast<std::uint32_t>(
            static_cast<unsigned char>(slice[4]) | static_cast<unsigned char>(slice[5]) << 8 |
            static_cast<unsigned char>(slice[6]) << 16 | static_cast<unsigned char>(slice[7]) << 24);
        // Takes the low byte alone, which leaves out capability bits: a subtype of 0x80000003 is
        // listed as 3.
        const auto sub = static_cast<std::uint32_t>(static_cast<unsigned char>(slice[8]));
        header.be32(cpu).be32(sub);
        // A wide entry has 64-bit offset and size and a reserved word, 32 bytes against 20. The 12
        // is the alignment as a power of two, 2^12 = 4096.
        if (wide)
            header.be64(offset).be64(slice.size()).be32(12).be32(0);
        else
            header.be32(static_cast<std::uint32_t>(offset))
                .be32(static_cast<std::uint32_t>(slice.size()))
                .be32(12);
        // One 4096-byte step per slice matches the layout below only while no slice is longer than
        // that; the thin headers used here have 32 bytes.
        offset += 4096;
    }
    std::string file = header.data;
    for (const auto& slice : slices) {
        // Rounds up to the next boundary. With two slices the header is 8 + 2 * 20 = 48 bytes, so
        // the first lands at 4096; the file is then 4128 bytes and the second lands at 8192.
        file.resize((file.size() + 4095) / 4096 * 4096, '\0');
        file += slice;
    }
    return file;
}

std::string elf(bool wide, bool big, std::uint32_t machine)
{
    Bytes b;
    // The literal is split because E is a hex digit: in one piece, the escape would run on as
    // \x7fE.
    b.raw(
         "\x7f"
         "ELF")
        .raw(std::string(1, wide ? 2 : 1))
        .raw(std::string(1, big ? 2 : 1))
        .raw("\x01")
        .padTo(16);
    // The file type and machine follow the 16 identification bytes and use the byte order declared
    // there, so `big` has to govern both.
    if (big)
        b.be16(2).be16(machine);
    else
        b.le16(2).le16(machine);
    return b.padTo(wide ? 64 : 52).data;
}

class LipoTest : public testing::Test {
protected:
    int verifyArch(const std::string& content, const std::vector<std::string>& archs)
    {
        // The counter gives each content its own file, so no case sees what an earlier one wrote.
        const fs::path file = scratch / ("file" + std::to_string(counter_++));
        writeFile(file, content);
        return verifyPath(file, archs).status;
    }
    ProcessResult verifyPath(const fs::path& file, const std::vector<std::string>& archs)
    {
        std::vector<std::string> args{file.string(), "-verify_arch"};
        args.insert(args.end(), archs.begin(), archs.end());
        return runProcess(helperTool("lipo"), args);
    }

    ScratchFolder scratch;

private:
    int counter_ = 0;
};

TEST_F(LipoTest, ArchitectureTable)
{
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> archs;
        int status;
    };
    const std::string fatX86Arm = fat({thin64le(kX86_64, 3), thin64le(kArm64, 0)});
    // Status 0 needs every listed architecture present. The Java class file shares the fat magic,
    // and its next word, 0x34, would read as 52 slices, a table of 8 + 52 * 20 = 1048 bytes that
    // 64 bytes cannot hold. The cut fat file keeps 8 bytes of its slice, the magic and CPU type
    // without the rest.
    const std::vector<Case> cases = {
        {"thin x86_64", thin64le(kX86_64, 3), {"x86_64"}, 0},
        {"thin x86_64 with capability bits", thin64le(kX86_64, 0x80000003), {"x86_64"}, 0},
        {"thin x86_64 is not arm64", thin64le(kX86_64, 3), {"arm64"}, 1},
        {"thin x86_64h is not x86_64", thin64le(kX86_64, 8), {"x86_64"}, 1},
        {"thin arm64", thin64le(kArm64, 0), {"arm64"}, 0},
        {"thin arm64 is not x86_64", thin64le(kArm64, 0), {"x86_64"}, 1},
        {"thin 32-bit big-endian ppc", thin32be(kPpc, 0), {"ppc"}, 0},
        {"thin 32-bit big-endian i386", thin32be(kI386, 3), {"i386"}, 0},
        {"fat has both", fatX86Arm, {"x86_64", "arm64"}, 0},
        {"fat has x86_64", fatX86Arm, {"x86_64"}, 0},
        {"fat lacks i386", fatX86Arm, {"x86_64", "i386"}, 1},
        {"fat64 has arm64", fat({thin64le(kArm64, 0)}, true), {"arm64"}, 0},
        {"ELF x86-64", elf(true, false, 62), {"x86_64"}, 0},
        {"ELF x86-64 is not arm64", elf(true, false, 62), {"arm64"}, 1},
        {"ELF AArch64", elf(true, false, 183), {"arm64"}, 0},
        {"ELF AArch64 is not x86_64", elf(true, false, 183), {"x86_64"}, 1},
        {"ELF i386", elf(false, false, 3), {"i386"}, 0},
        {"ELF big-endian ppc64", elf(true, true, 21), {"ppc64"}, 0},
        {"ELF RISC-V matches nothing", elf(true, false, 243), {"x86_64"}, 1},
        {"ELF x32 is not x86_64", elf(false, false, 62), {"x86_64"}, 1},
        {"empty file", "", {"x86_64"}, 1},
        {"text file", "#!/bin/sh\necho hi\n", {"x86_64"}, 1},
        {"truncated Mach-O", thin64le(kX86_64, 3).substr(0, 10), {"x86_64"}, 1},
        {"truncated ELF", elf(true, false, 62).substr(0, 30), {"x86_64"}, 1},
        {"Java class file", Bytes().be32(0xcafebabe).be32(0x00000034).padTo(64).data, {"x86_64"}, 1},
        {"fat slice beyond the end", fat({thin64le(kX86_64, 3)}).substr(0, 4096 + 8), {"x86_64"}, 1},
        {"fat table lies about the slice",
         [] {
             // The first entry starts after the 8-byte fat header with a big-endian CPU type, so
             // byte 11 is its low byte: 0x0100000c turns into 0x01000007.
             std::string f = fat({thin64le(kArm64, 0)});
             f[8 + 3] = 0x07;  // says x86_64, slice is arm64
             return f;
         }(),
         {"x86_64"},
         1},
        {"unknown architecture name", thin64le(kX86_64, 3), {"x86-64"}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(verifyArch(c.content, c.archs), c.status) << c.name;
}

TEST_F(LipoTest, TheSampleAppIsX86_64)
{
    const fs::path sample = fs::path(QB_BUILD_DIR) / "fixture-tools" / "sample_app";
    // Both answers are checked, since a tool that accepted everything would pass the first line
    // alone.
    EXPECT_EQ(verifyPath(sample, {"x86_64"}).status, 0);
    EXPECT_EQ(verifyPath(sample, {"arm64"}).status, 1);
}

TEST_F(LipoTest, UnreadableInputsFailWithAMessage)
{
    // A fat header cut short: nothing past the file's end is taken for its slice count.
    const fs::path cutShort = scratch / "cut-short";
    // Five bytes: the magic and one byte of the four-byte slice count.
    writeFile(cutShort, Bytes().be32(0xcafebabe).raw(std::string(1, '\0')).data);
    auto result = verifyPath(cutShort, {"x86_64"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, testing::HasSubstr("truncated or malformed fat file"));
    result = verifyPath(scratch / "missing", {"x86_64"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, testing::HasSubstr("can't open input file"));
    result = verifyPath(scratch.path(), {"x86_64"});
    EXPECT_EQ(result.status, 1);
    // Without -verify_arch the command line itself is refused. The status is the same 1 as for a
    // bad file, so the message tells them apart.
    result = runProcess(helperTool("lipo"), {(scratch / "x").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, testing::HasSubstr("usage"));
}

}  // namespace
}  // namespace qb::test
