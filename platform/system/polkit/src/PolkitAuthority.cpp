#include "OrvexSystem/PolkitAuthority.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace OrvexSystem {
namespace {

constexpr const char* PolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* PolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* PolkitInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr std::uint32_t AllowUserInteraction = 1;
// The user may take as long as they like over the dialog.
constexpr std::uint64_t NoTimeout = UINT64_MAX;

struct PolkitReference final : AuthorizationReference {
    sd_bus* bus = nullptr;
    // Set when polkit kept the granted right as a temporary authorization.
    std::string temporaryAuthorizationId;

    // A null bus is accepted here, so a reference whose connection failed to open can be deleted
    // like any other.
    ~PolkitReference() override { sd_bus_flush_close_unref(bus); }
};

// Null when the reference is null or was made by another Authority implementation; callers turn
// that into InvalidArguments. It cannot detect a reference already freed.
PolkitReference* AsPolkit(AuthorizationRef reference) { return dynamic_cast<PolkitReference*>(reference); }

// This process's start time in clock ticks since boot (field 22 of
// /proc/self/stat), which polkit pairs with the pid to name a process.
std::uint64_t ProcessStartTime()
{
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in field 2 may itself hold spaces and parentheses, so the search runs from
    // the end: in "12 (a) b) S 1" the last ')' precedes " S 1", and skipping two characters lands
    // on S, field 3. The loop then consumes fields 3 to 21, which leaves 22 as the next one read.
    auto end = line.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    // Fields after the command name start at number 3 (state).
    for (int number = 3; number < 22 && fields >> field; ++number) { }
    std::uint64_t startTime = 0;
    fields >> startTime;
    return startTime;
}

// Releases the message on every early return. Strings read from a message point into it, so they
// must be copied to outlive this holder.
struct BusMessage {
    sd_bus_message* message = nullptr;
    ~BusMessage() { sd_bus_message_unref(message); }
};

struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
};

} // namespace

PolkitAuthority::PolkitAuthority(Settings settings)
    : settings_(std::move(settings))
{
}

std::int32_t PolkitAuthority::Create(AuthorizationRef* reference)
{
    if (reference == nullptr)
        return AuthorizationStatus::InvalidArguments;
    // The reference gets a connection of its own, and the caller's pointer is written only once
    // that connection is open.
    auto* created = new PolkitReference;
    if (sd_bus_open_system(&created->bus) < 0) {
        delete created;
        return AuthorizationStatus::Failed;
    }
    *reference = created;
    return AuthorizationStatus::Success;
}

std::int32_t PolkitAuthority::CopyRights(AuthorizationRef reference)
{
    auto* polkit = AsPolkit(reference);
    if (polkit == nullptr)
        return AuthorizationStatus::InvalidArguments;

    BusMessage call, reply;
    BusError error;
    if (sd_bus_message_new_method_call(
            polkit->bus, &call.message, PolkitName, PolkitPath, PolkitInterface, "CheckAuthorization")
        < 0)
        return AuthorizationStatus::Failed;
    // Subject: this process; no details (no preset prompt); interaction allowed.
    if (sd_bus_message_append(call.message, "(sa{sv})sa{ss}us", "unix-process", 3, "pid", "u",
            static_cast<std::uint32_t>(::getpid()), "start-time", "t", ProcessStartTime(), "uid", "i",
            static_cast<std::int32_t>(::getuid()), settings_.actionId.c_str(), 0, AllowUserInteraction, "")
        < 0)
        return AuthorizationStatus::Failed;
    if (sd_bus_call(polkit->bus, call.message, NoTimeout, &error.error, &reply.message) < 0) {
        if (sd_bus_error_has_name(&error.error, "org.freedesktop.PolicyKit1.Error.Cancelled"))
            return AuthorizationStatus::Canceled;
        return AuthorizationStatus::Failed;
    }

    int authorized = 0, challenge = 0;
    bool dismissed = false;
    std::string temporaryId;
    if (sd_bus_message_enter_container(reply.message, 'r', "bba{ss}") < 0
        || sd_bus_message_read(reply.message, "bb", &authorized, &challenge) < 0
        || sd_bus_message_enter_container(reply.message, 'a', "{ss}") < 0)
        return AuthorizationStatus::Failed;
    for (;;) {
        const char* key = nullptr;
        const char* value = nullptr;
        int r = sd_bus_message_read(reply.message, "{ss}", &key, &value);
        if (r < 0)
            return AuthorizationStatus::Failed;
        if (r == 0)
            break;
        std::string_view name(key);
        if (name == "polkit.dismissed")
            dismissed = std::string_view(value) == "true";
        else if (name == "polkit.temporary_authorization_id")
            temporaryId = value;
    }

    if (!authorized && dismissed)
        return AuthorizationStatus::Canceled;
    // Not authorized but a challenge: the user could prove the right, yet
    // polkit had no authentication agent of the session to ask them through
    // (it answers so, with interaction allowed, only when there is none).
    if (!authorized)
        return challenge ? AuthorizationStatus::NoAuthenticationAgent : AuthorizationStatus::Denied;
    polkit->temporaryAuthorizationId = temporaryId;
    return AuthorizationStatus::Success;
}

std::int32_t PolkitAuthority::Free(AuthorizationRef reference)
{
    auto* polkit = AsPolkit(reference);
    if (polkit == nullptr)
        return AuthorizationStatus::InvalidArguments;
    std::int32_t status = AuthorizationStatus::Success;
    // A right polkit kept is revoked at once rather than left to expire.
    if (!polkit->temporaryAuthorizationId.empty()) {
        // Revoking needs the reference's connection, so it comes before the delete; a failure here
        // changes only the returned status.
        BusError error;
        if (sd_bus_call_method(polkit->bus, PolkitName, PolkitPath, PolkitInterface, "RevokeTemporaryAuthorizationById",
                &error.error, nullptr, "s", polkit->temporaryAuthorizationId.c_str())
            < 0)
            status = AuthorizationStatus::Failed;
    }
    delete polkit;
    return status;
}

std::int32_t PolkitAuthority::ExecuteWithPrivileges(
    AuthorizationRef reference, const std::string& tool, const std::vector<std::string>& arguments, pid_t* child)
{
    if (AsPolkit(reference) == nullptr || child == nullptr || tool != "/bin/sh" || arguments.size() != 2
        || arguments[0] != "-c")
        return AuthorizationStatus::InvalidArguments;

    // Everything the child needs is ready before fork: after it, only exec.
    const std::string& commandLine = arguments[1];
    // The "-c" is dropped and the command line stays one argument: {"-c", "ls /tmp"} becomes
    // pkexec, the helper path and "ls /tmp", unsplit.
    const char* argv[] = { "pkexec", settings_.helperPath.c_str(), commandLine.c_str(), nullptr };
    const char* pkexec = settings_.pkexecPath.c_str();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return AuthorizationStatus::Failed;

    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return AuthorizationStatus::Failed;
    }
    if (pid == 0) {
        // The script's input and output are not the application's.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        // Standard error is left as inherited, and without /dev/null the launch goes on with the
        // inherited input and output.
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
        }
        ::execv(pkexec, const_cast<char* const*>(argv));
        // Saved at once, since write may change errno. The child then leaves by _exit, which skips
        // exit handlers and the stdio buffers copied from the parent.
        int error = errno;
        [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }

    // The pipe closes on a successful exec; an errno on it means the launch failed.
    ::close(report[1]);
    // The parent's own write end had to be closed first, or the read below would never see end of
    // file.
    int error = 0;
    ssize_t got;
    do
        got = ::read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // Zero bytes mean the exec succeeded. Otherwise the child is reaped here, because the caller
    // gets no process number to wait for.
    if (got != 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        return AuthorizationStatus::Failed;
    }
    *child = pid;
    // Success says only that pkexec started; how the helper fared shows in the exit status the
    // caller collects.
    return AuthorizationStatus::Success;
}

} // namespace OrvexSystem
