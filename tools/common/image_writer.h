#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/disk_image.h"

struct archive;
struct archive_entry;

namespace qbtools {

// Writes an image member by member: whole folders, or single members exactly
// as given (the fixture builder makes hostile images this way). The file is
// created new and removed again when the writer is not finished.
class ImageWriter {
public:
    ImageWriter(const std::filesystem::path& image, ImageFormat format);
    ~ImageWriter();
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    // Adds everything below `folder`, names prefixed by `prefix` (none when
    // empty), sorted, without following links.
    void addTree(const std::filesystem::path& folder, const std::string& prefix = {});
    // Adds one member with the entry's metadata and `data` as its content.
    void addEntry(archive_entry* entry, std::string_view data = {});
    // Adds a tar member that declares `size` bytes but stores only its last
    // byte, as a sparse file: a small image that claims to unpack to a lot.
    void addSparseEntry(archive_entry* entry, std::int64_t size);
    // Completes the image; throws ToolError.
    void finish();

private:
    void addTreeAt(int dirFd, const std::string& prefix);
    void addFile(int dirFd, const std::string& name, const std::string& path, archive_entry* entry);
    void writeHeader(archive_entry* entry);

    std::filesystem::path path_;
    ImageFormat format_;
    int fd_ = -1;
    archive* writer_ = nullptr;
    bool finished_ = false;
    std::vector<char> buffer_;
};

}  // namespace qbtools
