/*
 * Packs a folder tree into a new image through one ImageWriter, which is finished last.
 */
#include "common/disk_image.h"
#include "common/image_writer.h"

namespace qbtools {

void createImage(const std::filesystem::path& sourceFolder, const std::filesystem::path& image,
                 ImageFormat format)
{
    ImageWriter writer(image, format);
    writer.addTree(sourceFolder);
    writer.finish();
}

}  // namespace qbtools
