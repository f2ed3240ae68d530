#include "common/relative_path.h"

namespace qbtools {
namespace {

std::vector<std::string> split(std::string_view path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        parts.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

}  // namespace

std::optional<std::vector<std::string>> insideComponents(std::string_view path)
{
    while (path.starts_with("./")) path.remove_prefix(2);
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (path.empty() || path.starts_with('/') || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    auto parts = split(path);
    for (const auto& part : parts)
        if (part.empty() || part == "." || part == "..") return std::nullopt;
    return parts;
}

std::string joinComponents(const std::vector<std::string>& components, std::size_t count)
{
    std::string joined;
    for (std::size_t i = 0; i < count && i < components.size(); ++i) {
        if (i) joined += '/';
        joined += components[i];
    }
    return joined;
}

bool linkTargetStaysInside(const std::vector<std::string>& linkPath, std::string_view target)
{
    if (target.empty() || target.starts_with('/') || linkPath.empty() ||
        target.find('\0') != std::string_view::npos)
        return false;
    // Leading ".." climb real directories (nothing is extracted or sealed
    // through a link), so counting them is exact; a ".." after a name could
    // climb out of wherever a link in that name leads, so it is refused.
    const std::size_t depth = linkPath.size() - 1;
    std::size_t climbs = 0;
    bool descended = false;
    for (const auto& part : split(target)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (descended || ++climbs > depth) return false;
        } else {
            descended = true;
        }
    }
    return true;
}

}  // namespace qbtools
