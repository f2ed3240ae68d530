// Deep and oddly ordered trees in the disk-image stand-in, attached and
// detached in this process: the record's bound can be lowered here, where
// the tool itself always uses the bound its reader accepts.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/disk_image.h"
#include "common/folder_chain.h"
#include "common/image_writer.h"
#include "common/tool_error.h"
#include "platform/stand_in_mount_record.h"
#include "support/folder_chain_fixture.h"
#include "support/scratch_folder.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

struct Member {
    std::string path;
    mode_t type = AE_IFDIR;
    mode_t perm = 0755;
    std::string data;
};

void writeTar(const fs::path& image, const std::vector<Member>& members)
{
    qbtools::ImageWriter writer(image, qbtools::ImageFormat::Tar);
    for (const Member& member : members) {
        const std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                             archive_entry_free);
        archive_entry_set_pathname(entry.get(), member.path.c_str());
        archive_entry_set_filetype(entry.get(), member.type);
        archive_entry_set_perm(entry.get(), member.perm);
        if (member.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), member.data.c_str());
        if (member.type == AE_IFREG)
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.data.size()));
        writer.addEntry(entry.get(), member.type == AE_IFREG ? member.data : std::string());
    }
    writer.finish();
}

fs::path recordPath(const fs::path& mountPoint)
{
    return mountPoint.parent_path() / platform::standInMountRecordName(mountPoint.filename().string());
}

std::string attachFailure(const fs::path& image, const fs::path& mountPoint, std::int64_t recordLimit)
{
    try {
        qbtools::attachImage(image, mountPoint, recordLimit);
    } catch (const qbtools::ToolError& error) {
        return error.what();
    }
    return {};
}

class DeepImageTest : public testing::Test {
protected:
    fs::path newMountPoint(const std::string& name)
    {
        fs::path path = scratch / name;
        fs::create_directory(path);
        return path;
    }

    ScratchFolder scratch;
};

// What an app image holds, by the record's bound at most what it takes: the
// image is attached at exactly that bound and refused one byte below it,
// leaving nothing either way but what it attached.
TEST_F(DeepImageTest, TheRecordBoundAcceptsAnImageJustInsideItAndRefusesOneJustPast)
{
    std::vector<Member> members;
    // The bundle's folders are listed, "Frameworks" only implied by its members.
    for (const char* folder : {"Quillbox.app", "Quillbox.app/Contents", "Quillbox.app/Contents/MacOS",
                               "Quillbox.app/Contents/Resources"})
        members.push_back({folder});
    members.push_back({"Quillbox.app/Contents/MacOS/Quillbox", AE_IFREG, 0755, "binary"});
    for (int i = 0; i < 200; ++i)
        members.push_back({"Quillbox.app/Contents/Resources/strings-" + std::to_string(i) + ".lproj",
                           AE_IFREG, 0644, "text"});
    members.push_back({"Quillbox.app/Contents/Frameworks/Kit.framework/Kit", AE_IFREG, 0644, "kit"});
    members.push_back({"Quillbox.app/Contents/Frameworks/Kit.framework/Current", AE_IFLNK, 0755, "Kit"});
    const fs::path image = scratch / "app.tar";
    writeTar(image, members);

    std::int64_t bound = platform::standInMountRecordHeadSizeBound();
    for (const std::string path :
         {"Quillbox.app/Contents/Frameworks", "Quillbox.app/Contents/Frameworks/Kit.framework"})
        bound += platform::standInMountRecordMemberSizeBound(path.size());
    for (const Member& member : members)
        bound += platform::standInMountRecordMemberSizeBound(member.path.size());

    const fs::path refused = newMountPoint("refused");
    EXPECT_THAT(attachFailure(image, refused, bound - 1),
                HasSubstr("its mount record would pass " + std::to_string(bound - 1) + " bytes"));
    EXPECT_TRUE(fs::is_empty(refused));
    EXPECT_FALSE(fs::exists(recordPath(refused)));

    const fs::path attached = newMountPoint("attached");
    EXPECT_EQ(attachFailure(image, attached, bound), "");
    EXPECT_LE(static_cast<std::int64_t>(fs::file_size(recordPath(attached))), bound);
    EXPECT_EQ(fs::status(attached / "Quillbox.app/Contents/Frameworks").permissions(), fs::perms(0555));
    qbtools::detachImage(attached);
    EXPECT_TRUE(fs::is_empty(attached));
}

// A chain of folders whose record would pass the bound is refused before
// anything is written; one within it attaches and detaches with few
// descriptors to spare.
TEST_F(DeepImageTest, ADeepChainPastTheRecordBoundIsRefusedOneWithinItDetaches)
{
    constexpr int kDepth = 2000;
    std::vector<Member> members;
    std::string path;
    for (int level = 0; level < kDepth; ++level) {
        path += level ? "/d" : "d";
        members.push_back({path, AE_IFDIR, 0555});
    }
    members.push_back({path + "/file", AE_IFREG, 0444, "at the bottom"});
    const fs::path image = scratch / "deep.tar";
    writeTar(image, members);

    // Each folder's path is in the record: about depth squared bytes.
    const fs::path refused = newMountPoint("refused");
    EXPECT_THAT(attachFailure(image, refused, std::int64_t{1} << 20),
                HasSubstr("its mount record would pass"));
    EXPECT_TRUE(fs::is_empty(refused));
    EXPECT_FALSE(fs::exists(recordPath(refused)));

    const fs::path attached = newMountPoint("attached");
    {
        const DescriptorLimit limit(64);
        EXPECT_EQ(attachFailure(image, attached, platform::kStandInMountRecordSizeLimit), "");
        qbtools::detachImage(attached);
    }
    EXPECT_TRUE(fs::is_empty(attached));
    EXPECT_FALSE(fs::exists(recordPath(attached)));
}

// `find -depth | pax` lists each folder after what it holds.
TEST_F(DeepImageTest, AFolderListedAfterItsContentsAttachesWithItsOwnMode)
{
    const fs::path image = scratch / "depth-first.tar";
    writeTar(image, {{"App/Contents/file", AE_IFREG, 0644, "x"},
                     {"App/Contents", AE_IFDIR, 0750},
                     {"App", AE_IFDIR, 0705}});
    const fs::path mountPoint = newMountPoint("mounted");
    EXPECT_EQ(attachFailure(image, mountPoint, platform::kStandInMountRecordSizeLimit), "");
    EXPECT_EQ(readFile(mountPoint / "App/Contents/file"), "x");
    EXPECT_EQ(fs::status(mountPoint / "App/Contents").permissions(), fs::perms(0550));
    EXPECT_EQ(fs::status(mountPoint / "App").permissions(), fs::perms(0505));
    qbtools::detachImage(mountPoint);
    EXPECT_TRUE(fs::is_empty(mountPoint));
}

// Going up past the folders held open, the chain reopens the one above
// through "..": a folder moved meanwhile leads elsewhere, and the chain must
// notice (same device, other inode) instead of working on there.
TEST_F(DeepImageTest, TheFolderChainRefusesAFolderReachedThroughAMovedOne)
{
    constexpr int kDepth = 30;
    makeFolderChain(scratch.path(), kDepth, 0700);
    fs::create_directory(scratch / "elsewhere");
    const qbtools::UniqueFd root(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    qbtools::FolderChain chain(root.get());
    for (int level = 0; level < kDepth; ++level) chain.enter("d");
    while (chain.depth() > 15) chain.leave();
    // The folder the chain is in moves into another; the one above it is not held.
    fs::path current = scratch.path();
    for (int level = 0; level < 15; ++level) current /= "d";
    fs::rename(current, scratch / "elsewhere/d");
    try {
        chain.leave();
        ADD_FAILURE() << "went up into the folder it was moved to";
    } catch (const qbtools::ToolError& error) {
        EXPECT_THAT(error.what(), HasSubstr("moved while being worked in"));
    }
}

}  // namespace
}  // namespace qb::test
