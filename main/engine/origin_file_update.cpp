/*
 * Remembers enough of the previous origin file to undo a write. The constructor takes its bytes,
 * or notes that it exists but cannot be read; after write, the caller ends with either commit or
 * rollBack. The roll-back goes by what was actually done, so it also works when write never ran or
 * stopped halfway.
 */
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

}  // namespace

OriginFileUpdate::OriginFileUpdate(std::filesystem::path file) : file_(std::move(file))
{
    try {
        // A missing file fails this read too; the existence test tells it from an unreadable one.
        previousBytes_ = platform::readFileContents(file_);
    } catch (const std::exception&) {
        previousUnreadable_ = platform::itemExists(file_);
    }
}

void OriginFileUpdate::write(const std::string& json)
{
    // Once a file is set aside, a second write must not move the first write's own record away.
    if (previousUnreadable_ && !setAside_) {
        const std::filesystem::path aside =
            file_.parent_path() /
            ("." + file_.filename().string() + ".quillbox-previous-" + platform::uuidString());
        platform::FileManager::moveItem(file_, aside);
        setAside_ = aside;
    }
    platform::writeFileAtomically(file_, json, kOriginFileMode);
    // Set before the permissions, so that a failure there is still undone.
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
            // If the write failed right after the move aside, there is no new file to replace.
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
