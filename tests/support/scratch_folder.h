/*
 * Gives a test a folder of its own that disappears with the object, and helpers that write and
 * read whole files as raw bytes.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "support/temp_home.h"

namespace qb::test {

// A fresh folder in the test process's private temporary directory; removed
// afterwards, read-only trees included.
class ScratchFolder {
public:
    ScratchFolder()
    {
        // mkdtemp fills in the X's in place, so the string must be writable and afterwards holds
        // the real name. The parent folder follows TMPDIR as it is at this moment.
        std::string pattern = (std::filesystem::temp_directory_path() / "scratch-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~ScratchFolder() { removeTree(path_); }
    // A copy would remove the same folder a second time.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& text)
{
    // The temporary stream is flushed and closed when the statement ends, so the text can be read
    // back at once.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readFile(const std::filesystem::path& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qb::test
