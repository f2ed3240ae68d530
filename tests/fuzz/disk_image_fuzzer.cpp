// The disk-image stand-in on an image from a release server: attach (its
// survey of the members, then the extraction), a copy out of the mounted
// tree, detach. Nothing is ever written outside the mount point, a refused
// image leaves the mount point as it was, and detach leaves it empty.
#include <sys/stat.h>

#include <set>

#include "common/disk_image.h"
#include "common/tool_error.h"
#include "fuzz_support.h"
#include "platform/file_manager.h"

namespace fs = std::filesystem;

namespace {

// Deep enough that a member climbing out with ".." lands inside the scratch
// folder, where the check below sees it.
const std::string kWork = "a/b/c/d/e/work";

// Every path below the scratch folder but those inside the mount point.
std::set<std::string> itemsOutsideTheMount()
{
    const fs::path mountPoint = qb::fuzz::scratch() / kWork / "mnt";
    std::set<std::string> items;
    for (auto it = fs::recursive_directory_iterator(qb::fuzz::scratch());
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == mountPoint) it.disable_recursion_pending();
        items.insert(it->path().lexically_relative(qb::fuzz::scratch()).string());
    }
    return items;
}

std::set<std::string> expectedItems(bool attached)
{
    std::set<std::string> items{kWork, kWork + "/image", kWork + "/mnt"};
    for (std::string folder = kWork; folder.find('/') != std::string::npos;) {
        folder.erase(folder.rfind('/'));
        items.insert(folder);
    }
    if (attached) items.insert(kWork + "/.mnt.hdiutil-attached");
    return items;
}

// What the regular files below `root` hold by their sizes.
std::uintmax_t apparentBytes(const fs::path& root)
{
    std::uintmax_t total = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it)
        if (it->symlink_status().type() == fs::file_type::regular) total += it->file_size(error);
    return total;
}

// Empty, with its own mode, and nothing beside it but the image and, while
// attached, the record.
void checkMountPoint(bool attached, const char* property)
{
    const fs::path mountPoint = qb::fuzz::scratch() / kWork / "mnt";
    struct stat info {};
    qb::fuzz::check(itemsOutsideTheMount() == expectedItems(attached), property);
    if (attached) return;
    qb::fuzz::check(
        fs::is_empty(mountPoint) && stat(mountPoint.c_str(), &info) == 0 && (info.st_mode & 07777) == 0755,
        property);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path work = qb::fuzz::scratch() / kWork;
    const fs::path mountPoint = work / "mnt";
    fs::create_directories(mountPoint);
    fs::permissions(mountPoint, fs::perms(0755));
    qb::fuzz::writeFile(work / "image", qb::fuzz::text(data, size));
    try {
        qbtools::attachImage(work / "image", mountPoint);
    } catch (const qbtools::ToolError&) {
        checkMountPoint(false, "a refused image leaves the mount point as it was");
        return 0;
    }
    checkMountPoint(true, "nothing written outside the mount point");
    // A sparse member can be huge on paper; copying it would only measure the disk.
    if (apparentBytes(mountPoint) <= (std::uintmax_t{16} << 20)) {
        try {
            platform::FileManager::copyItem(mountPoint, work / "copy");
            platform::FileManager::removeItem(work / "copy");
        } catch (const fs::filesystem_error&) {
            qb::fuzz::check(!fs::exists(fs::symlink_status(work / "copy")), "a failed copy leaves nothing");
        }
    }
    qbtools::detachImage(mountPoint);
    checkMountPoint(false, "detach leaves the mount point as it was before the attach");
    return 0;
}
