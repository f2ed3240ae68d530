/*
 * Finds an application bundle's icon and shows a file in the user's file viewer. Revealing asks
 * the file manager over the session bus, and falls back to opening the file's folder with xdg-open
 * when no bus is set up, the connection fails or the call returns an error. The reply arrives
 * later through the event loop, so that last fallback runs after revealInFileViewer has returned.
 */
#include "platform/window/workspace.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QUrl>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "platform/bundle.h"
#include "platform/child_process.h"
#include "platform/main_thread.h"

namespace platform::Workspace {

namespace {

namespace fs = std::filesystem;

// A file viewer that does not answer within this time is not waited for.
constexpr int kShowItemsTimeoutMilliseconds = 2000;

// The absolute path of `program` in one of PATH's absolute folders.
std::optional<fs::path> programOnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        // After the last colon find returns npos, which min turns into the end of the string.
        // "/bin:/usr/bin" gives the ranges 0 to 4 and 5 to 13; start then becomes 14, past the
        // size, and the loop ends.
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const fs::path folder = folders.substr(start, end - start);
        start = end + 1;
        // An empty or relative entry would depend on the current folder, so it is skipped.
        if (!folder.is_absolute()) continue;
        const fs::path candidate = folder / program;
        // access also grants X_OK on a folder that can be searched, hence the second check.
        if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

void openFolder(const fs::path& folder)
{
    const auto xdgOpen = programOnPath("xdg-open");
    if (!xdgOpen) return;
    try {
        // Not waited for: the child is reaped in the background when it ends.
        ChildProcess::launch(*xdgOpen, {folder.string()}, {.captureOutput = false, .newSession = true});
    } catch (...) {
        // No file viewer: nothing to show.
    }
}

bool sessionBusConfigured()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    // With an error code, exists returns false instead of throwing when the path cannot be
    // examined.
    return runtime && *runtime && fs::exists(fs::path(runtime) / "bus", error);
}

}  // namespace

QIcon iconForBundle(const fs::path& bundlePath)
{
    const Bundle bundle(bundlePath);
    const auto name = bundle.infoString("CFBundleIconFile");
    // A name with a slash could lead out of the resources folder, so it gives no icon.
    if (!name || name->empty() || name->find('/') != std::string::npos) return {};
    std::error_code error;
    for (const std::string& candidate : {*name, *name + ".png", *name + ".icns"}) {
        const fs::path file = bundle.resourcesPath() / candidate;
        if (fs::is_regular_file(file, error)) return QIcon(QString::fromStdString(file.string()));
    }
    return {};
}

void revealInFileViewer(const fs::path& file)
{
    Q_ASSERT(isMainThread());
    const fs::path folder = file.parent_path();
    if (!sessionBusConfigured()) {
        openFolder(folder);
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(folder);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(QString::fromStdString(file.string())).toString()} << QString();
    // The watcher has no parent and deletes itself once finished. It captures the folder by value,
    // because the local variable is gone by then.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kShowItemsTimeoutMilliseconds));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, folder] {
        if (watcher->isError()) openFolder(folder);
        watcher->deleteLater();
    });
}

}  // namespace platform::Workspace
