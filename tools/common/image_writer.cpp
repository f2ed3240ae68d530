/*
 * Streams members into a new image file through libarchive. Each member, from a folder tree or
 * from a caller's entry, passes through writeHeader before its content, because the header
 * declares the size that the content must fill. The walk over a tree works relative to open
 * directory descriptors, and its paths serve as member names and in error texts. finish must come
 * last: until it succeeds, the destructor deletes the file.
 */
#include "common/image_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "common/archive_error.h"
#include "common/file_access.h"
#include "common/tool_error.h"

namespace qbtools {
namespace {

constexpr std::size_t kCopyChunk = 1 << 20;
// libarchive's ISO 9660 writer (3.6) crashes on folders nested deeper than
// this, even with its relocation of deep folders; such trees are refused.
constexpr std::size_t kIsoFolderDepthLimit = 13;

// Counts the names in a member path, ignoring a trailing slash: "a/b" and "a/b/" both give 2.
std::size_t depthOf(const char* path)
{
    std::size_t depth = 1;
    for (const char* c = path; *c; ++c) depth += *c == '/' && c[1] != '\0' ? 1 : 0;
    return depth;
}

struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Must run before the archive is opened for writing. A null option value switches that option off,
// and results down to ARCHIVE_WARN are accepted.
void configure(archive* writer, ImageFormat format)
{
    if (format == ImageFormat::Tar) {
        archive_write_set_format_pax_restricted(writer);
        return;
    }
    archive_write_set_format_iso9660(writer);
    // Rock Ridge as stored (no owner or mode rewriting), no Joliet tree, no
    // trailing padding.
    static constexpr std::pair<const char*, const char*> options[] = {
        {"rockridge", "strict"}, {"joliet", nullptr}, {"pad", nullptr}};
    for (const auto& [option, value] : options)
        if (archive_write_set_format_option(writer, "iso9660", option, value) < ARCHIVE_WARN)
            throw ToolError(std::string("image option ") + option + ": " +
                            archiveErrorText(writer, "not supported"));
}

}  // namespace

ImageWriter::ImageWriter(const std::filesystem::path& image, ImageFormat format)
    : path_(image), format_(format)
{
    // O_EXCL makes an existing file an error, so the later unlink on failure removes a file
    // created here and not one that was there before.
    fd_ = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) throw ToolError(image.string() + ": " + std::strerror(errno));
    writer_ = archive_write_new();
    try {
        configure(writer_, format);
        if (archive_write_open_fd(writer_, fd_) != ARCHIVE_OK)
            throw ToolError(archiveErrorText(writer_, "write failed"));
    } catch (...) {
        // The destructor does not run when a constructor throws, so the archive, the descriptor
        // and the new file are released here by hand.
        archive_write_free(writer_);
        close(fd_);
        unlink(image.c_str());
        throw;
    }
}

ImageWriter::~ImageWriter()
{
    // Freeing an archive that is still open closes it, which may write to the descriptor, so the
    // descriptor is closed afterwards.
    archive_write_free(writer_);
    close(fd_);
    if (!finished_) unlink(path_.c_str());
}

void ImageWriter::finish()
{
    // Closing writes the end of the image, so its errors must be seen here and not lost in the
    // destructor. The flag is set after both the close and the sync succeed; a throw from either
    // leaves the file to be removed.
    if (archive_write_close(writer_) != ARCHIVE_OK)
        throw ToolError(archiveErrorText(writer_, "write failed"));
    if (fsync(fd_) != 0) throw ToolError(path_.string() + ": " + std::strerror(errno));
    finished_ = true;
}

void ImageWriter::addTree(const std::filesystem::path& folder, const std::string& prefix)
{
    const UniqueFd source = openDirectory(AT_FDCWD, folder.string());
    addTreeAt(source.get(), prefix);
}

void ImageWriter::addEntry(archive_entry* entry, std::string_view data)
{
    // A hard link shares the content of another member, so its size is left as the caller set it;
    // for other regular files the size always comes from `data`.
    if (archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry))
        archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    writeHeader(entry);
    if (!data.empty() && archive_write_data(writer_, data.data(), data.size()) < 0)
        throw ToolError(archiveErrorText(writer_, "write failed"));
}

void ImageWriter::addSparseEntry(archive_entry* entry, std::int64_t size)
{
    if (format_ != ImageFormat::Tar || size < 1) throw ToolError("sparse members need a tar image");
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    // For a size of 1000 this declares one data region at offset 999, of length 1, with a hole
    // before it. A size below 1 would make the offset negative, hence the check above.
    archive_entry_sparse_add_entry(entry, static_cast<la_int64_t>(size - 1), 1);
    writeHeader(entry);
    if (archive_write_data(writer_, "x", 1) < 0) throw ToolError(archiveErrorText(writer_, "write failed"));
}

void ImageWriter::writeHeader(archive_entry* entry)
{
    // Checked before libarchive sees the entry. A folder at depth 13 passes and one at 14 is
    // refused; files are not counted, so a file inside a folder at depth 13 is still accepted.
    if (format_ == ImageFormat::Iso9660 && archive_entry_filetype(entry) == AE_IFDIR &&
        depthOf(archive_entry_pathname(entry)) > kIsoFolderDepthLimit)
        throw ToolError(std::string(archive_entry_pathname(entry)) + ": folders nested deeper than " +
                        std::to_string(kIsoFolderDepthLimit) +
                        " levels are not supported in ISO 9660 images");
    if (archive_write_header(writer_, entry) < ARCHIVE_WARN)
        throw ToolError(std::string(archive_entry_pathname(entry)) + ": " +
                        archiveErrorText(writer_, "write failed"));
}

void ImageWriter::addTreeAt(int dirFd, const std::string& prefix)
{
    auto names = directoryNames(dirFd);
    // Directory order depends on the file system; sorting gives the same member order for the same
    // names.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        struct stat info {};
        if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            throw ToolError(path + ": " + std::strerror(errno));
        const std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), path.c_str());
        archive_entry_set_mode(entry.get(), info.st_mode);
        archive_entry_set_mtime(entry.get(), info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
        if (S_ISDIR(info.st_mode)) {
            // The folder's own member goes before its contents. Each level of recursion keeps its
            // descriptor open until the levels below it are done.
            writeHeader(entry.get());
            const UniqueFd child = openDirectory(dirFd, name);
            addTreeAt(child.get(), path);
        } else if (S_ISLNK(info.st_mode)) {
            std::string target(PATH_MAX, '\0');
            const ssize_t size = readlinkat(dirFd, name.c_str(), target.data(), target.size());
            if (size < 0) throw ToolError(path + ": " + std::strerror(errno));
            // readlinkat returns a length and adds no terminator, so the buffer is cut to the
            // bytes read.
            target.resize(static_cast<std::size_t>(size));
            archive_entry_set_symlink(entry.get(), target.c_str());
            writeHeader(entry.get());
        } else if (S_ISREG(info.st_mode)) {
            addFile(dirFd, name, path, entry.get());
        } else {
            throw ToolError(path + ": unsupported file type");
        }
    }
}

void ImageWriter::addFile(int dirFd, const std::string& name, const std::string& path, archive_entry* entry)
{
    // The name may have been replaced since it was examined: O_NOFOLLOW refuses a link, O_NONBLOCK
    // keeps a FIFO from blocking the open, and fstat checks the type of what was really opened.
    const UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw ToolError(path + ": " + std::strerror(errno));
    // Taken from the open descriptor, so the declared size belongs to the file that is read below.
    archive_entry_set_size(entry, info.st_size);
    writeHeader(entry);
    buffer_.resize(kCopyChunk);
    std::int64_t left = info.st_size;
    while (left > 0) {
        const ssize_t got = read(fd.get(), buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0)
            throw ToolError(path + ": " + (got < 0 ? std::strerror(errno) : "file shrank while reading"));
        // A file that grew is cut at the declared size: with 10 bytes left and 50 read, 10 are
        // written. One that shrank fails above, since the header has already promised more.
        const auto size = static_cast<std::size_t>(std::min<std::int64_t>(got, left));
        if (archive_write_data(writer_, buffer_.data(), size) < 0)
            throw ToolError(path + ": " + archiveErrorText(writer_, "write failed"));
        left -= static_cast<std::int64_t>(size);
    }
}

}  // namespace qbtools
