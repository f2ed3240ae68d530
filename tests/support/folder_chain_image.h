#pragma once

// Needs qb_tools_common (the image writer of the stand-in tools).

#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/image_writer.h"

namespace qb::test {

// A tar image of one chain of `depth` nested folders "d" and no app. Tar
// keeps each folder's whole path, so the image grows with depth squared:
// about 13 MB at 3,000 levels, 80 MB at 8,200.
inline void writeFolderChainImage(const std::filesystem::path& image, int depth)
{
    qbtools::ImageWriter writer(image, qbtools::ImageFormat::Tar);
    std::string path;
    for (int level = 0; level < depth; ++level) {
        path += level ? "/d" : "d";
        const std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                             archive_entry_free);
        archive_entry_set_pathname(entry.get(), path.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        writer.addEntry(entry.get(), {});
    }
    writer.finish();
}

}  // namespace qb::test
