// Stand-in for the disk-image tool: attach (extract read-only into a mount
// point), detach, and create, with the platform tool's command lines. Paths
// and reasons are printed through printableText, so the output is UTF-8 text
// whatever bytes they hold.
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/disk_image.h"
#include "common/printable_text.h"
#include "common/tool_error.h"

namespace {

int fail(const std::string& verb, const std::string& why)
{
    std::fprintf(stderr, "hdiutil: %s failed - %s\n", verb.c_str(), qbtools::printableText(why).c_str());
    return 1;
}

constexpr const char* kUsage =
    "Usage: hdiutil attach -readonly -nobrowse -noautoopen -mountpoint <path> <image>\n"
    "       hdiutil detach <mountpoint>\n"
    "       hdiutil create -srcfolder <folder> <image>\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return 1;
}

// The disk-image code gives a bare reason for a path that is not there; the
// user is told which of the command's paths it is.
std::string namingMissingPath(const std::string& why, const std::vector<std::string>& paths)
{
    if (why != std::strerror(ENOENT)) return why;
    for (const auto& path : paths) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 || errno != ENOENT) continue;
        std::string named = path;
        named.append(": ").append(why);
        return named;
    }
    return why;
}

int attach(const std::vector<std::string>& args)
{
    std::optional<std::string> mountPoint;
    std::vector<std::string> images;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-readonly" || arg == "-nobrowse" || arg == "-noautoopen")
            continue;  // every attach is read-only, hidden and opens nothing
        if (arg == "-mountpoint" && i + 1 < args.size())
            mountPoint = args[++i];
        else if (!arg.empty() && arg[0] == '-')
            return fail("attach", "unrecognized option " + arg);
        else
            images.push_back(arg);
    }
    if (!mountPoint) return fail("attach", "a mount point is required (-mountpoint)");
    if (images.size() != 1) return fail("attach", "exactly one image is required");
    try {
        qbtools::attachImage(images.front(), *mountPoint);
    } catch (const qbtools::ToolError& error) {
        return fail("attach", namingMissingPath(error.what(), {images.front(), *mountPoint}));
    }
    std::printf("%s\n", qbtools::printableText(*mountPoint).c_str());
    return 0;
}

int detach(const std::vector<std::string>& args)
{
    if (args.size() != 1 || args.front().empty() || args.front()[0] == '-') return usage();
    try {
        qbtools::detachImage(args.front());
    } catch (const qbtools::ToolError& error) {
        return fail("detach", namingMissingPath(error.what(), {args.front()}));
    }
    std::printf("\"%s\" ejected.\n", qbtools::printableText(args.front()).c_str());
    return 0;
}

int create(const std::vector<std::string>& args)
{
    std::optional<std::string> source;
    std::vector<std::string> outputs;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-srcfolder" && i + 1 < args.size())
            source = args[++i];
        else if (!args[i].empty() && args[i][0] == '-')
            return fail("create", "unrecognized option " + args[i]);
        else
            outputs.push_back(args[i]);
    }
    if (!source || outputs.size() != 1) return usage();
    try {
        qbtools::createImage(*source, outputs.front());
    } catch (const qbtools::ToolError& error) {
        return fail("create", namingMissingPath(error.what(), {*source, outputs.front()}));
    }
    std::printf("created: %s\n", qbtools::printableText(outputs.front()).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // A file-size limit then fails the write (EFBIG), which the attach reports,
    // instead of killing the tool halfway.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    if (verb == "--help" || verb == "help") return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (verb == "attach") return attach(args);
    if (verb == "detach") return detach(args);
    if (verb == "create") return create(args);
    return usage();
}
