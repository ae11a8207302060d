/*
 * Runs the Qt event loop and decides, with the delegate's consent, when it ends. Termination
 * signals cross into the loop through a socket pair: the handler writes a byte, and a notifier
 * reads it and calls terminate() as ordinary code. An application-wide event filter sees windows
 * being hidden and queues checkLastWindow(), which may call terminate() too. The session's commit
 * request only asks the delegate whether to cancel and leaves terminating_ alone.
 */
#include "MaintenanceApplication.h"

#include "AppDelegate.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#if QT_CONFIG(sessionmanager)
#include <QSessionManager>
#endif

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

MaintenanceApplication* sharedApplication = nullptr;
// File-wide because a signal handler receives no context pointer. The notifier reads end 0, the
// handler writes end 1, and -1 means closed.
int signalPipe[2] = { -1, -1 };
constexpr int TerminationSignals[] = { SIGTERM, SIGINT, SIGHUP };

void OnTerminationSignal(int)
{
    // write() may change errno while the interrupted code is about to read its own value. Only
    // async-signal-safe calls may be made in this handler.
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

MaintenanceApplication::MaintenanceApplication(AppDelegate& delegate)
    : delegate_(delegate)
{
    sharedApplication = this;
    qApp->installEventFilter(this);
#if QT_CONFIG(sessionmanager)
    // The desktop session ending is a termination request like any other.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
        if (delegate_.applicationShouldTerminate() == AppDelegate::TerminateReply::Cancel)
            manager.cancel();
    });
#endif
}

MaintenanceApplication::~MaintenanceApplication()
{
    removeSignalHandlers();
    qApp->removeEventFilter(this);
    if (sharedApplication == this)
        sharedApplication = nullptr;
}

MaintenanceApplication* MaintenanceApplication::shared() { return sharedApplication; }

int MaintenanceApplication::run(const QStringList& arguments)
{
    // Qt's own quit on the last window would act inside the step that closes
    // it; the check here runs after that step (see checkLastWindow).
    QApplication::setQuitOnLastWindowClosed(false);
    installSignalHandlers();
    terminating_ = false;
    // The zero timer fires once exec() processes events, so a terminate() made during launch finds
    // a running loop; exit() called before exec() has no effect.
    QTimer::singleShot(0, this, [this, arguments] { delegate_.applicationDidFinishLaunching(arguments); });
    const int status = QApplication::exec();
    removeSignalHandlers();
    return status;
}

bool MaintenanceApplication::terminate(QObject*)
{
    // A repeated request succeeds without asking the delegate again or running its cleanup twice.
    if (terminating_)
        return true;
    if (delegate_.applicationShouldTerminate() == AppDelegate::TerminateReply::Cancel)
        return false;
    // Set before the delegate's cleanup, so windows hidden by it cannot start a second
    // termination.
    terminating_ = true;
    delegate_.applicationWillTerminate();
    QCoreApplication::exit(delegate_.exitStatus());
    return true;
}

bool MaintenanceApplication::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Hide && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
        // Queued: a window closed in this step may be followed, in the same
        // step, by another one showing (the welcome window making way for the
        // operation window); the check must see the state after it.
        QMetaObject::invokeMethod(this, &MaintenanceApplication::checkLastWindow, Qt::QueuedConnection);
    return false;
}

void MaintenanceApplication::checkLastWindow()
{
    if (terminating_)
        return;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // Popups and tooltips are top-level widgets too, but do not keep the application running.
        if (window->isVisible() && window->windowType() != Qt::Popup && window->windowType() != Qt::ToolTip)
            return;
    }
    if (delegate_.applicationShouldTerminateAfterLastWindowClosed())
        terminate(this);
}

void MaintenanceApplication::installSignalHandlers()
{
    if (signalNotifier_ != nullptr || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(signalNotifier_, &QSocketNotifier::activated, this, [this] {
        char byte;
        // Takes the byte off the socket; left there, it would make the notifier fire again.
        [[maybe_unused]] auto got = ::read(signalPipe[0], &byte, 1);
        terminate(this);
    });
    struct sigaction action { };
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : TerminationSignals)
        ::sigaction(signal, &action, nullptr);
}

void MaintenanceApplication::removeSignalHandlers()
{
    if (signalNotifier_ == nullptr)
        return;
    // Default handling returns before the descriptors close, so the handler no longer runs when
    // signalPipe becomes invalid.
    for (int signal : TerminationSignals)
        ::signal(signal, SIG_DFL);
    delete signalNotifier_;
    signalNotifier_ = nullptr;
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}
