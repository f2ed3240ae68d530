// The process entry of the installer: one application object, one delegate
// kept for the life of the process, and the event loop. No menu, no
// arguments read.
#include <QApplication>
#include <QTimer>
#include <memory>

#include "app/installer_delegate.h"

namespace InstallerMain {

std::unique_ptr<InstallerDelegate> delegate;

int main(int& argc, char** argv)
{
    QApplication application(argc, argv);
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
    // The process sets no exit status of its own.
    return 0;
}
