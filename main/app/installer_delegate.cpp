/*
 * Builds the installer's window and starts the first attempt. The constructor makes the views
 * without a parent, and buildWindow later styles them and hands them to the window. At launch the
 * quit listener comes first, then the instance lock, then the window, and last either an attempt
 * or the lock's error. The lock also decides who may write the log, so it is taken before the log
 * is reset.
 */
#include "app/installer_delegate.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app/installer_window.h"
#include "engine/machine_hardware_name.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "platform/bundle.h"
#include "platform/quit_event_listener.h"
#include "platform/window/workspace.h"

namespace {

QString qstring(const std::string& text) { return QString::fromStdString(text); }

// Plain text keeps characters such as "<" in a message from being read as markup. The label has no
// parent yet, so its creator owns it.
QLabel* makeLabel(const std::string& text)
{
    auto* label = new QLabel(qstring(text));
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPushButton* makePushButton(const std::string& title) { return new QPushButton(qstring(title)); }

}  // namespace

// An empty exitApplication is replaced by a plain exit with code 0, so exitApplication_ can be
// called without a check.
InstallerDelegate::InstallerDelegate(Timing timing, ExitApplication exitApplication)
    : icon(new QLabel),
      status(makeLabel(L10n::text("status.checking"))),
      metrics(makeLabel("")),
      progress(new QProgressBar),
      button(makePushButton(L10n::text("action.retry"))),
      detailsButton(makePushButton(L10n::text("action.show_details"))),
      logButton(makePushButton(L10n::text("action.show_log"))),
      detailsScroll(new QFrame),
      detailsText(new QPlainTextEdit),
      timing_(timing),
      exitApplication_(exitApplication ? std::move(exitApplication) : [] { QCoreApplication::exit(0); })
{
}

// Once the window exists, the views are children of its content and are deleted with it; deleting
// them here as well would free them twice.
InstallerDelegate::~InstallerDelegate()
{
    // Views not yet placed in the window belong to the delegate.
    if (!window) {
        for (QWidget* view : std::initializer_list<QWidget*>{icon, status, metrics, progress, button,
                                                             detailsButton, logButton, detailsScroll})
            delete view;
    }
}

// Safe to repeat: returns at once when the lock is held, and tries again if an earlier attempt
// threw.
void InstallerDelegate::acquireInstallerLockIfNeeded()
{
    Q_ASSERT(platform::isMainThread());
    if (instanceLock) return;
    instanceLock = std::make_unique<InstallerInstanceLock>();
    // Comes after the lock, so a second instance that fails to get it leaves the running
    // installer's log intact.
    InstallerLog::reset();
    InstallerLog::write("Build mode: release");
    InstallerLog::write("Installer architecture: " + ProcessInfo::machineHardwareName());
    InstallerLog::write("Installer instance lock acquired");
}

// A lock failure is held back until the window is built, because there is no window to present it
// in before that.
void InstallerDelegate::applicationDidFinishLaunching()
{
    Q_ASSERT(platform::isMainThread());
    // Registered before the lock is tried, so a second instance still hears it.
    quitEvents_ = std::make_unique<platform::QuitEventListener>([this] { handleQuitEvent(); });
    std::exception_ptr lockError;
    try {
        acquireInstallerLockIfNeeded();
    } catch (...) {
        lockError = std::current_exception();
    }
    buildWindow();
    if (lockError)
        present(lockError, false);
    else
        beginInstall();
}

void InstallerDelegate::buildWindow()
{
    Q_ASSERT(platform::isMainThread());
    // The first callback answers whether the window may close; the second runs after the close and
    // quits if the delegate agrees.
    window = std::make_unique<InstallerWindow>([this] { return windowShouldClose(); },
                                               [this] {
                                                   if (applicationShouldTerminateAfterLastWindowClosed())
                                                       terminate();
                                               });
    window->setFixedSize(490, compactContentHeight);
    window->setWindowTitle(qstring(L10n::text("window.title")));
    // Centred by moving the top left corner back by half the size: with the centre at x = 960, the
    // window starts at 960 - 245 = 715. Without a screen the position is left to the system.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        window->move(available.center() - QPoint(490 / 2, compactContentHeight / 2));
    }
    QWidget* content = window->contentView();

    const QIcon bundleIcon = platform::Workspace::iconForBundle(platform::Bundle::main().bundlePath());
    icon->setPixmap(bundleIcon.pixmap(44, 44));
    icon->setScaledContents(false);
    icon->setAlignment(Qt::AlignCenter);

    status->setWordWrap(true);
    QFont statusFont = status->font();
    statusFont.setPixelSize(13);
    statusFont.setWeight(QFont::Medium);
    status->setFont(statusFont);

    QFont metricsFont = metrics->font();
    metricsFont.setPixelSize(11);
    metrics->setFont(metricsFont);
    QPalette secondary = metrics->palette();
    // Borrows the palette's placeholder colour, so the metrics line looks quieter than the status
    // without a fixed colour.
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    metrics->setPalette(secondary);

    // The bar counts in percent, which is why a cached archive or a finished install sets it to
    // 100.
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(false);

    setButtonAction(ButtonAction::beginInstall);
    button->hide();
    connect(detailsButton, &QPushButton::clicked, this, [this] { toggleDetails(); });
    detailsButton->hide();
    connect(logButton, &QPushButton::clicked, this, [this] { showLog(); });
    logButton->hide();

    detailsText->setReadOnly(true);
    detailsText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    monospaced.setPixelSize(11);
    detailsText->setFont(monospaced);
    detailsText->document()->setDocumentMargin(8);
    detailsText->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    detailsText->setFrameShape(QFrame::NoFrame);
    detailsText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    detailsScroll->setFrameShape(QFrame::StyledPanel);
    detailsScroll->setFrameShadow(QFrame::Sunken);
    // The layout makes detailsText a child of detailsScroll, so it is missing from the list of
    // views placed below.
    auto* scrollLayout = new QVBoxLayout(detailsScroll);
    scrollLayout->setContentsMargins(1, 1, 1, 1);
    scrollLayout->addWidget(detailsText);
    detailsScroll->hide();

    // Ownership passes to the window's content here; the destructor relies on this.
    for (QWidget* view : std::initializer_list<QWidget*>{icon, status, metrics, progress, button,
                                                         detailsButton, logButton, detailsScroll})
        view->setParent(content);
    // Qt hides a widget when its parent changes, so these must be shown again. The buttons and the
    // details pane stay hidden until they are needed.
    for (QWidget* view : std::initializer_list<QWidget*>{icon, status, metrics, progress}) view->show();

    layoutControls();
    window->show();
    window->raise();
    window->activateWindow();
}

// The old connection is removed first; otherwise one click would both start an attempt and close
// the window after a change of action.
void InstallerDelegate::setButtonAction(ButtonAction action)
{
    disconnect(button, &QPushButton::clicked, this, nullptr);
    if (action == ButtonAction::beginInstall)
        connect(button, &QPushButton::clicked, this, [this] { beginInstall(); });
    else
        connect(button, &QPushButton::clicked, this, [this] { closeWindow(); });
}

// Without the lock the log may belong to another running installer, so the message is dropped.
void InstallerDelegate::logIfHoldingLock(const std::string& message) const
{
    if (instanceLock) InstallerLog::write(message);
}
