#include "engine/origin_file_update.h"

#include <exception>

#include "engine/widgets_prevention.h"
#include "platform/atomic_file.h"
#include "platform/file_attributes.h"
#include "platform/file_contents.h"
#include "platform/file_manager.h"
#include "platform/uuid.h"

namespace InstallerEngine {

namespace {

constexpr mode_t kOriginFileMode = 0600;

bool holdsBytes(const std::filesystem::path& file, const std::string& bytes) noexcept
{
    try {
        return platform::readFileContents(file) == bytes;
    } catch (...) {
        return false;
    }
}

}  // namespace

OriginFileUpdate::OriginFileUpdate(std::filesystem::path file) : file_(std::move(file))
{
    try {
        previousBytes_ = platform::readFileContents(file_);
    } catch (const std::exception&) {
        // Anything else in its place (a folder, a link, a pipe) meets the
        // write, which replaces it or fails.
        try {
            previousUnreadable_ = platform::attributesOfItem(file_).isRegularFile;
        } catch (const std::exception&) {
            previousUnreadable_ = false;
        }
    }
}

void OriginFileUpdate::write(const std::string& json)
{
    if (previousUnreadable_ && !setAside_) {
        const std::filesystem::path aside =
            file_.parent_path() /
            ("." + file_.filename().string() + ".quillbox-previous-" + platform::uuidString());
        platform::FileManager::moveItem(file_, aside);
        setAside_ = aside;
    }
    try {
        platform::writeFileAtomically(file_, json, kOriginFileMode);
    } catch (...) {
        // A failed flush of the folder comes after the rename: then the new
        // record is in place and the roll-back must undo it.
        written_ = holdsBytes(file_, json);
        throw;
    }
    written_ = true;
    platform::FileManager::setPosixPermissions(file_, kOriginFileMode);
}

void OriginFileUpdate::commit() noexcept
{
    if (!setAside_) return;
    try {
        platform::FileManager::removeItem(*setAside_);
    } catch (...) {
        // The new record is in place; the old one only lingers under its hidden name.
    }
}

void OriginFileUpdate::rollBack() noexcept
{
    try {
        if (written_ && previousBytes_) {
            platform::writeFileAtomically(file_, *previousBytes_, kOriginFileMode);
        } else if (setAside_) {
            if (platform::itemExists(file_))
                platform::FileManager::replaceItem(file_, *setAside_, std::nullopt);
            else
                platform::FileManager::moveItem(*setAside_, file_);
        } else if (written_ && platform::itemExists(file_)) {
            platform::FileManager::removeItem(file_);
        }
    } catch (...) {
        // Roll-back failures never replace the error that caused the roll-back.
    }
}

}  // namespace InstallerEngine
