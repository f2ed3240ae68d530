// The process entry of the installer: one application object, one delegate
// kept for the life of the process, and the event loop. No menu, no
// arguments read.
#include <QApplication>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/installer_delegate.h"
#include "platform/system_log.h"

namespace {

// Without a display Qt cannot make the application object: it writes a few
// lines of its own and aborts inside the constructor. Its messages are held
// back while the object is made; if that fails, one line says why and the
// process exits with status 1 instead.
class StartUpMessages {
public:
    StartUpMessages() { previous_ = qInstallMessageHandler(&StartUpMessages::hold); }

    // The application object exists: what Qt said meanwhile goes out as usual.
    ~StartUpMessages()
    {
        qInstallMessageHandler(previous_);
        const std::lock_guard lock(heldLock);
        for (const Message& message : held) {
            const QMessageLogContext context(message.file, message.line, message.function, message.category);
            previous_(message.type, context, message.text);
        }
        held.clear();
    }

    StartUpMessages(const StartUpMessages&) = delete;
    StartUpMessages& operator=(const StartUpMessages&) = delete;

private:
    struct Message {
        QtMsgType type;
        const char* file;
        int line;
        const char* function;
        const char* category;
        QString text;
    };

    static void hold(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (type == QtFatalMsg) {
            platform::systemLog("cannot show the installer window: no display could be opened (" +
                                displaySettings() + ")");
            std::_Exit(1);
        }
        const std::lock_guard lock(heldLock);
        held.push_back({type, context.file, context.line, context.function, context.category, text});
    }

    // The settings Qt chose its display by, as the user can check them.
    static std::string displaySettings()
    {
        std::string settings;
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
            const char* value = std::getenv(name);
            if (!value || !*value) continue;
            settings += (settings.empty() ? "" : ", ") + std::string(name) + "=\"" + value + "\"";
        }
        return settings.empty() ? "neither DISPLAY nor WAYLAND_DISPLAY is set" : settings;
    }

    static inline std::mutex heldLock;
    static inline std::vector<Message> held;
    QtMessageHandler previous_ = nullptr;
};

}  // namespace

namespace InstallerMain {

std::unique_ptr<InstallerDelegate> delegate;

int main(int& argc, char** argv)
{
    std::optional<StartUpMessages> startUp;
    startUp.emplace();
    QApplication application(argc, argv);
    startUp.reset();
    // Closing the window quits only when the delegate says so.
    QApplication::setQuitOnLastWindowClosed(false);
    delegate = std::make_unique<InstallerDelegate>();
    QTimer::singleShot(0, delegate.get(), [] { delegate->applicationDidFinishLaunching(); });
    const int status = QApplication::exec();
    delegate.reset();
    return status;
}

}  // namespace InstallerMain

int main(int argc, char** argv)
{
    InstallerMain::main(argc, argv);
    // The process sets no exit status of its own: only a missing display ends it with 1.
    return 0;
}
