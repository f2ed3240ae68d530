#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qbtools {

// A CPU type and subtype in Mach-O terms; ELF machines are mapped onto them.
struct Architecture {
    std::uint32_t cpuType = 0;
    std::uint32_t cpuSubtype = 0;
    bool operator==(const Architecture&) const = default;
};

// The architecture an -arch name stands for ("x86_64", "arm64", "i386", ...).
std::optional<Architecture> architectureNamed(std::string_view name);

// Whether a slice of type `present` satisfies the architecture `wanted`
// (subtype capability bits ignored).
bool satisfies(const Architecture& present, const Architecture& wanted);

// The architectures a Mach-O file (thin or fat, 32 or 64 bit, either byte
// order) or ELF file holds. Throws ToolError when the file cannot be read or is
// neither, or a fat file is malformed.
std::vector<Architecture> architecturesOf(const std::filesystem::path& file);

}  // namespace qbtools
