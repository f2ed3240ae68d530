/*
 * Finds out which CPU types an executable holds by reading its headers. architecturesOf opens the
 * file through FileReader and looks at the first four bytes: a fat magic leads to fatMachO, and
 * anything else is tried as thin Mach-O and then as ELF. The results share one vocabulary with
 * architectureNamed, so satisfies can compare a file with a name without knowing the format. An
 * empty result from thinMachO or elf means "not this format", while a malformed fat table throws
 * at once.
 */
#include "lipo/executable_architectures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/file_access.h"
#include "common/tool_error.h"

namespace qbtools {
namespace {

// The ABI bits are OR-ed into the base CPU number: x86_64 is 0x01000007, arm64 is 0x0100000c and
// arm64_32 is 0x0200000c.
constexpr std::uint32_t kAbi64 = 0x01000000;
constexpr std::uint32_t kAbi64_32 = 0x02000000;
constexpr std::uint32_t kCpuX86 = 7;
constexpr std::uint32_t kCpuArm = 12;
constexpr std::uint32_t kCpuPowerPc = 18;
constexpr std::uint32_t kSubtypeCapabilities = 0xff000000;
// The slice count comes from the file itself, so this bounds the walk over the table.
constexpr std::uint32_t kMaxFatSlices = 64;

struct NamedArchitecture {
    std::string_view name;
    Architecture architecture;
};
// The ELF mapping below repeats the pairs for i386, x86_64, arm, arm64, ppc and ppc64; a change to
// one of them has to be made in both places.
constexpr NamedArchitecture kNames[] = {
    {"i386", {kCpuX86, 3}},
    {"x86_64", {kCpuX86 | kAbi64, 3}},
    {"x86_64h", {kCpuX86 | kAbi64, 8}},
    {"arm", {kCpuArm, 0}},
    {"armv6", {kCpuArm, 6}},
    {"armv7", {kCpuArm, 9}},
    {"armv7s", {kCpuArm, 11}},
    {"armv7k", {kCpuArm, 12}},
    {"arm64", {kCpuArm | kAbi64, 0}},
    {"arm64e", {kCpuArm | kAbi64, 2}},
    {"arm64_32", {kCpuArm | kAbi64_32, 1}},
    {"ppc", {kCpuPowerPc, 0}},
    {"ppc64", {kCpuPowerPc | kAbi64, 0}},
};

// Bounds-checked access to a regular file whose size is taken once, at opening. Reads name their
// offset and share no file position, so they can come in any order.
class FileReader {
public:
    explicit FileReader(const std::filesystem::path& file) : path_(file.string())
    {
        // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the
        // regular-file test below then turns it down.
        fd_ = UniqueFd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (!fd_ || fstat(fd_.get(), &info) != 0)
            throw ToolError("can't open input file: " + path_ + " (" + std::strerror(errno) + ")");
        if (!S_ISREG(info.st_mode))
            throw ToolError("can't map input file: " + path_ + " (not a regular file)");
        size_ = static_cast<std::uint64_t>(info.st_size);
    }

    std::uint64_t size() const { return size_; }

    // Reads exactly `count` bytes at `offset`; false when the file is shorter.
    bool read(std::uint64_t offset, void* into, std::size_t count) const
    {
        // Written as a subtraction so that a huge offset taken from a file cannot overflow a sum.
        // With size 100, offset 96 and count 8, 8 exceeds the remaining 4 and the read is refused.
        if (offset > size_ || count > size_ - offset) return false;
        auto* bytes = static_cast<char*>(into);
        std::size_t done = 0;
        while (done < count) {
            const ssize_t got =
                pread(fd_.get(), bytes + done, count - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            // Zero bytes here means the file shrank after its size was taken; it is treated like a
            // file that was too short.
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    UniqueFd fd_;
    std::uint64_t size_ = 0;
};

std::uint32_t big32(const unsigned char* p)
{
    // Each byte is widened before the shift, since a promoted int could overflow at 24 bits. The
    // bytes fe ed fa ce give 0xfeedface.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t little32(const unsigned char* p)
{
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
std::uint64_t big64(const unsigned char* p) { return std::uint64_t{big32(p)} << 32 | big32(p + 4); }

// A thin Mach-O header at `offset`: its architecture, if it is one.
std::optional<Architecture> thinMachO(const FileReader& file, std::uint64_t offset)
{
    unsigned char header[32];
    if (!file.read(offset, header, 12)) return std::nullopt;
    const std::uint32_t magicBig = big32(header);
    bool bigEndian = false;
    std::size_t headerSize = 0;
    // The magic is read as big-endian, so its plain value means a big-endian file and the reversed
    // value, such as 0xcffaedfe, a little-endian one. The header is 28 bytes for 32-bit files and
    // 32 for 64-bit ones.
    if (magicBig == 0xfeedface || magicBig == 0xfeedfacf) {
        bigEndian = true;
        headerSize = magicBig == 0xfeedface ? 28 : 32;
    } else if (magicBig == 0xcefaedfe || magicBig == 0xcffaedfe) {
        headerSize = magicBig == 0xcefaedfe ? 28 : 32;
    } else {
        return std::nullopt;
    }
    // The two words returned lie within the first 12 bytes; the longer read makes sure that the
    // whole header is present.
    if (!file.read(offset, header, headerSize)) return std::nullopt;
    const auto word = [&](std::size_t at) { return bigEndian ? big32(header + at) : little32(header + at); };
    return Architecture{word(4), word(8)};
}

std::vector<Architecture> fatMachO(const FileReader& file, bool wide)
{
    unsigned char header[8];
    if (!file.read(0, header, sizeof header))
        throw ToolError("truncated or malformed fat file: " + file.path());
    const std::uint32_t count = big32(header + 4);
    const std::size_t entrySize = wide ? 32 : 20;
    if (count == 0 || count > kMaxFatSlices)
        throw ToolError("truncated or malformed fat file: " + file.path());
    std::vector<Architecture> architectures;
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned char entry[32];
        // Entries follow the 8-byte fat header, so the third narrow one starts at 8 + 2 * 20 = 48.
        if (!file.read(8 + i * entrySize, entry, entrySize))
            throw ToolError("truncated or malformed fat file: " + file.path());
        const Architecture declared{big32(entry), big32(entry + 4)};
        const std::uint64_t offset = wide ? big64(entry + 8) : big32(entry + 8);
        const std::uint64_t size = wide ? big64(entry + 16) : big32(entry + 12);
        // Each slice must be really there and be what the table says it is.
        const auto slice = thinMachO(file, offset);
        // Only the CPU type is compared, so the subtype returned is the table's. A single bad
        // slice fails the whole file.
        if (offset > file.size() || size > file.size() - offset || !slice ||
            slice->cpuType != declared.cpuType)
            throw ToolError("truncated or malformed fat file: " + file.path());
        architectures.push_back(declared);
    }
    return architectures;
}

std::optional<Architecture> elf(const FileReader& file)
{
    unsigned char ident[20];
    // The magic is split into two literals because E is a hex digit and would otherwise become
    // part of the \x7f escape.
    if (!file.read(0, ident, sizeof ident) || std::memcmp(ident,
                                                          "\x7f"
                                                          "ELF",
                                                          4) != 0)
        return std::nullopt;
    const bool wide = ident[4] == 2;
    const bool bigEndian = ident[5] == 2;
    if ((ident[4] != 1 && !wide) || (ident[5] != 1 && !bigEndian) || file.size() < (wide ? 64u : 52u))
        return std::nullopt;
    // The machine number is a 16-bit field at offset 18. In a little-endian file the bytes 3e 00
    // give 62, which is x86_64.
    const unsigned machine = bigEndian ? (ident[18] << 8 | ident[19]) : (ident[19] << 8 | ident[18]);
    constexpr unsigned kEm386 = 3, kEmPpc = 20, kEmPpc64 = 21, kEmArm = 40, kEmX86_64 = 62, kEmAarch64 = 183;
    // The word size has to fit the machine: a 32-bit file with machine 62 is reported as
    // unrecognized instead of passing for x86_64.
    switch (machine) {
        case kEm386:
            return wide ? std::nullopt : std::optional(Architecture{kCpuX86, 3});
        case kEmX86_64:
            return wide ? std::optional(Architecture{kCpuX86 | kAbi64, 3}) : std::nullopt;
        case kEmAarch64:
            return wide ? std::optional(Architecture{kCpuArm | kAbi64, 0}) : std::nullopt;
        case kEmArm:
            return wide ? std::nullopt : std::optional(Architecture{kCpuArm, 0});
        case kEmPpc:
            return wide ? std::nullopt : std::optional(Architecture{kCpuPowerPc, 0});
        case kEmPpc64:
            return wide ? std::optional(Architecture{kCpuPowerPc | kAbi64, 0}) : std::nullopt;
        // The file still counts as recognized, but CPU type 0 is in no entry of kNames, so it
        // satisfies no name.
        default:
            return Architecture{0, 0};  // an ELF file of an architecture no name stands for
    }
}

}  // namespace

std::optional<Architecture> architectureNamed(std::string_view name)
{
    for (const auto& named : kNames)
        if (named.name == name) return named.architecture;
    return std::nullopt;
}

bool satisfies(const Architecture& present, const Architecture& wanted)
{
    if (present.cpuType != wanted.cpuType) return false;
    // The generic "arm" matches any 32-bit ARM slice.
    if (wanted.cpuType == kCpuArm && wanted.cpuSubtype == 0) return true;
    // An arm64e slice with subtype 0x80000002 is reduced to 2 and matches arm64e, but not arm64,
    // whose subtype is 0. An x86_64h slice likewise does not satisfy x86_64.
    return (present.cpuSubtype & ~kSubtypeCapabilities) == (wanted.cpuSubtype & ~kSubtypeCapabilities);
}

std::vector<Architecture> architecturesOf(const std::filesystem::path& path)
{
    const FileReader file(path);
    unsigned char magic[4];
    // A file of fewer than four bytes skips this block, fails both parsers below and ends in the
    // final error.
    if (file.read(0, magic, sizeof magic)) {
        const std::uint32_t word = big32(magic);
        if (word == 0xcafebabe || word == 0xcafebabf) return fatMachO(file, word == 0xcafebabf);
    }
    if (const auto thin = thinMachO(file, 0)) return {*thin};
    if (const auto machine = elf(file)) return {*machine};
    throw ToolError("can't figure out the architecture type of: " + file.path());
}

}  // namespace qbtools
