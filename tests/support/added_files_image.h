#pragma once

// Needs qb_tools_common (the image writer of the stand-in tools).

#include <archive_entry.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "common/image_writer.h"

namespace qb::test {

// A tar image holding the app in `source` (a folder with Quillbox.app in it)
// and `count` empty files added to the app's Contents/Resources, each name
// `nameLength` bytes long. Made after the signing, they keep the signature
// genuine and the bundle no longer what it sealed: `codesign --verify`
// reports each of them. The files exist only in the image, so 100,000 of
// them take seconds to make.
inline void writeImageWithAddedFiles(const std::filesystem::path& image, const std::filesystem::path& source,
                                     int count, std::size_t nameLength)
{
    qbtools::ImageWriter writer(image, qbtools::ImageFormat::Tar);
    writer.addTree(source);
    for (int i = 0; i < count; ++i) {
        std::string name = "added-" + std::to_string(i) + "-";
        name.resize(nameLength, 'x');
        const std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                             archive_entry_free);
        archive_entry_set_pathname(entry.get(), ("Quillbox.app/Contents/Resources/" + name).c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), 0);
        writer.addEntry(entry.get(), {});
    }
    writer.finish();
}

}  // namespace qb::test
