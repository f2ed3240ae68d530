#pragma once

#include <QIcon>
#include <filesystem>

namespace platform::Workspace {

// The icon of an application bundle: the file its CFBundleIconFile names in
// Contents/Resources (with or without its extension); an empty icon when
// there is none.
QIcon iconForBundle(const std::filesystem::path& bundlePath);

// Reveals `file` in the user's file viewer without waiting for it:
// org.freedesktop.FileManager1.ShowItems over the session bus, else
// `xdg-open` on the file's folder; nothing when neither is available.
void revealInFileViewer(const std::filesystem::path& file);

}  // namespace platform::Workspace
