/*
 * Starts the maintenance application as a child process and reports an end that left the platform
 * installed or in doubt. Start spawns what CommandLine builds and gives the child to a Watch,
 * which learns of its end through the Qt event loop instead of blocking. MessageForEnd turns the
 * outcome, or a failed start, into a text or into silence, and Tell logs and shows that text.
 * Start belongs on the application's thread, because a Watch becomes a child of the application
 * object and uses a socket notifier.
 */
#include "UninstallLaunch.h"

#include "DesktopNotification.h"
#include "MaintenanceExitStatus.h"

#include "Orvex/Logger.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace UninstallLaunch {

namespace {

constexpr const char* LogContext = "KelvoUninstallOffer";

// Holds the one path that CommandLine reads and SetServiceManagerRunForTesting replaces; being
// returned by reference, it can be assigned to.
std::string& ServiceManagerRun()
{
    static std::string path = "/usr/bin/systemd-run";
    return path;
}

// Where the session has no notification server: a window of the agent's
// own, which stays until the person has read it.
void ShowInAWindow(const Message& message)
{
    // The box is created on the heap because show() returns at once; it deletes itself when
    // closed. Being non-modal, it leaves the agent's event loop free to serve everything else.
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Orvex Core"), message.summary, QMessageBox::Ok);
    box->setObjectName(QStringLiteral("uninstallOutcome"));
    box->setInformativeText(message.body);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box->setModal(false);
    box->show();
    box->raise();
    box->activateWindow();
}

// The log comes first, so the outcome is on record even if nothing can be shown. The callback
// holds its own copy of the message because it may run long after this returns, and it also covers
// a missing bus, so the result of Send is not needed.
void Tell(const Message& message)
{
    Orvex::Logger::Log(
        LogContext, 1, "%s: %s", message.summary.toUtf8().constData(), message.body.toUtf8().constData());
    DesktopNotification::Send(message.summary, message.body, [message] { ShowInAWindow(message); });
}

// Watches one started application until it ends, then goes away.
class Watch final : public QObject {
public:
    // Takes over the descriptor, which the destructor closes. A pidfd becomes readable when its
    // process ends, so an ordinary read notifier is enough to learn of it. With the application as
    // parent, a watch whose child is still running goes away with the application.
    Watch(pid_t pid, int pidfd)
        : QObject(QCoreApplication::instance())
        , pid_(pid)
        , pidfd_(pidfd)
        , notifier_(pidfd, QSocketNotifier::Read, this)
    {
        connect(&notifier_, &QSocketNotifier::activated, this, &Watch::ended);
    }
    ~Watch() override { ::close(pidfd_); }

private:
    void ended()
    {
        // With WNOHANG, waitid also returns 0 when the child has not ended, leaving si_pid at 0;
        // starting from a zeroed structure makes that test reliable. A successful call reaps the
        // child, so it does not stay behind as a zombie.
        siginfo_t info {};
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0)
            return; // not ended after all
        // The descriptor stays readable after the end, and deleteLater acts only once control is
        // back in the event loop; switching the notifier off keeps this slot from running again in
        // between.
        notifier_.setEnabled(false);
        // si_status holds an exit status or a signal number depending on si_code. Exit status 3 is
        // passed on as (3, 0), a kill by signal 9 as (-1, 9).
        const bool exited = info.si_code == CLD_EXITED;
        const int status = exited ? info.si_status : -1;
        const int signal = exited ? 0 : info.si_status;
        Orvex::Logger::Log(LogContext, 3, "The maintenance application (%d) ended: %s %d.", int(pid_),
            exited ? "status" : "signal", exited ? status : signal);
        if (auto message = MessageForEnd(status, signal))
            Tell(*message);
        deleteLater();
    }

    pid_t pid_;
    int pidfd_;
    QSocketNotifier notifier_;
};

} // namespace

// A start error outranks the other two arguments. Without one, a negative status means that
// `signal` tells how the process ended; no message comes back for the status Ran alone.
std::optional<Message> MessageForEnd(int exitStatus, int signal, const QString& startError)
{
    const QString summary = QCoreApplication::translate("UninstallLaunch", "Orvex Core was not uninstalled");
    if (!startError.isEmpty())
        return Message { summary,
            QCoreApplication::translate(
                "UninstallLaunch", "Nothing was changed: the Orvex Maintenance Tool could not be started (%1).")
                .arg(startError) };
    switch (exitStatus) {
    case MaintenanceExitStatus::Ran:
        return std::nullopt;
    case MaintenanceExitStatus::RightsRefused:
        return Message { summary,
            QCoreApplication::translate("UninstallLaunch",
                "Nothing was changed: administrator rights were refused. Ask an administrator of "
                "this computer to uninstall Orvex Core.") };
    case MaintenanceExitStatus::RightsCancelled:
        return Message { summary,
            QCoreApplication::translate("UninstallLaunch",
                "Nothing was changed: the authentication was cancelled. The Orvex Maintenance Tool "
                "can uninstall Orvex Core later.") };
    case MaintenanceExitStatus::NoAuthenticationAgent:
        return Message { summary,
            QCoreApplication::translate("UninstallLaunch",
                "Nothing was changed: no authentication agent is running in this session to ask for "
                "the administrator password.") };
    case MaintenanceExitStatus::RightsUnavailable:
        return Message { summary,
            QCoreApplication::translate("UninstallLaunch",
                "Nothing was changed: administrator rights cannot be asked for, as the authorization "
                "service did not answer.") };
    default:
        // The shell between reports a child ended by a signal as 128 + its number.
        if (exitStatus > 128 && exitStatus < 128 + NSIG) {
            // A status of 137, for example, becomes signal 9, and the -1 leads into the signal
            // message below. 128 itself stays an ordinary status, as there is no signal 0.
            signal = exitStatus - 128;
            exitStatus = -1;
        }
        if (exitStatus < 0)
            return Message { summary,
                QCoreApplication::translate("UninstallLaunch",
                    "The Orvex Maintenance Tool was ended by signal %1 (SIG%2), so Orvex Core may "
                    "still be installed.")
                    .arg(signal)
                    .arg(QString::fromUtf8(::sigabbrev_np(signal) != nullptr ? ::sigabbrev_np(signal) : "?")) };
        return Message { summary,
            QCoreApplication::translate("UninstallLaunch",
                "The Orvex Maintenance Tool stopped with status %1, so Orvex Core may still be "
                "installed.")
                .arg(exitStatus) };
    }
}

void SetServiceManagerRunForTesting(std::string path) { ServiceManagerRun() = std::move(path); }

// The first element is a full path, because Start uses posix_spawn, which does not search PATH.
// systemd sets INVOCATION_ID for the services it runs, so its absence, or a missing systemd-run,
// selects the plain shell.
std::vector<std::string> CommandLine(const std::string& command)
{
    const std::string& run = ServiceManagerRun();
    const char* invocation = std::getenv("INVOCATION_ID");
    if (invocation == nullptr || invocation[0] == '\0' || ::access(run.c_str(), X_OK) != 0)
        return { "/bin/sh", "-c", command };
    // A service of the user's service manager (the agent's unit) is
    // sandboxed: no new privileges, a read-only system. pkexec and the
    // scripts it runs as root need both, so the manager starts the
    // application as a service of its own, outside the sandbox, with what it
    // needs of the session; systemd-run waits for it and ends with its status.
    std::vector<std::string> line { run, "--user", "--wait", "--collect", "--quiet", "--service-type=exec",
        "--description=Orvex Maintenance Tool (uninstall)" };
    // A service started by the manager gets the manager's environment, not the agent's, so the
    // display, bus and language settings are passed on by name; unset ones are left out.
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP",
             "DBUS_SESSION_BUS_ADDRESS", "LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "QT_QPA_PLATFORM" }) {
        if (const char* value = std::getenv(name))
            line.push_back("--setenv=" + std::string(name) + "=" + value);
    }
    // The "--" ends systemd-run's own options. The command stays one argument, so the shell alone
    // splits it and its escaped blanks survive.
    line.insert(line.end(), { "--", "/bin/sh", "-c", command });
    return line;
}

void Start(const std::string& command)
{
    Orvex::Logger::Log(LogContext, 3, "Starting the maintenance application to uninstall.");
    // The application gets the signals at their defaults and none blocked,
    // whatever this thread has.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags posix_spawn would ignore both signal sets filled in above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // argv points into these strings, so the vector has to stay alive and unchanged until
    // posix_spawn has returned.
    const std::vector<std::string> arguments = CommandLine(command);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so the text comes from `spawned`, not from
    // errno. That text is not empty, so MessageForEnd is sure to give a message to dereference.
    if (spawned != 0) {
        Tell(*MessageForEnd(-1, 0, QString::fromUtf8(std::strerror(spawned))));
        return;
    }
    // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++: the system call itself.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // It runs, unwatched: its end cannot be reported.
        Orvex::Logger::Log(
            LogContext, 1, "Cannot watch the maintenance application (%d): %s", int(pid), std::strerror(errno));
        return;
    }
    // No pointer is kept: the watch belongs to the application object and deletes itself after the
    // child's end. A child that has already ended is still noticed, since its descriptor is
    // readable from the start.
    new Watch(pid, pidfd);
}

} // namespace UninstallLaunch
