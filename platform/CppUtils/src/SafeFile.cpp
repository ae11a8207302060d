#include "SafeFile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h> // struct open_how, RESOLVE_*
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Orvex::Logger::Detail {

namespace {

// As the kernel: a walk that meets more links than this is a loop.
constexpr int MaxLinks = 40;

std::deque<std::string> Components(const std::string& path)
{
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.emplace_back(path, start, end - start);
        start = end + 1;
    }
    return parts;
}

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Why an open failed, in words.
std::string OpenErrorText(int error)
{
    if (error == ENOSYS)
        return "the kernel cannot open files without following links (openat2 needs Linux 5.6 or later)";
    return ErrorText(error);
}

// Refuses a directory on the way that another user owns: they could swap
// what is in it, which is as good as a link of theirs.
bool CheckDirectoryOwner(int directory, const std::string& where, std::string& why)
{
    struct stat status;
    if (::fstat(directory, &status) != 0) {
        why = "cannot examine " + where + ": " + ErrorText(errno);
        return false;
    }
    if (!TrustedOwner(status.st_uid)) {
        why = where + " is a directory of user " + std::to_string(status.st_uid);
        return false;
    }
    return true;
}

// Makes `name` in `parent` and gives it DirectoryMode exactly.
bool MakeDirectory(int parent, const std::string& name, std::string& why, const std::string& where)
{
    if (::mkdirat(parent, name.c_str(), DirectoryMode) != 0) {
        if (errno == EEXIST)
            return true; // made meanwhile by someone else: the walk looks at it again
        why = "cannot create " + where + ": " + ErrorText(errno);
        return false;
    }
    // The umask may have taken bits away. Never through a link: had someone
    // swapped the new directory for one, the open fails instead.
    UniqueFd made(OpenNoLinks(parent, name, O_RDONLY | O_DIRECTORY));
    if (made)
        ::fchmod(made.Get(), DirectoryMode);
    return true;
}

} // namespace

int OpenNoLinks(int directory, const std::string& name, int flags, mode_t mode)
{
    // The kernel refuses any link met while resolving, symbolic or one of
    // /proc's, with ELOOP; the caller decides what to do.
    open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0; // the kernel refuses a mode otherwise
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, directory, name.c_str(), &how, sizeof how));
}

void UniqueFd::Reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

std::string ErrorText(int error)
{
    char buffer[256];
    // The GNU strerror_r returns the text, which need not be in `buffer`.
    return ::strerror_r(error, buffer, sizeof buffer);
}

void ReportToStandardError(const std::string& line)
{
    const std::string whole = line + "\n";
    WriteAll(STDERR_FILENO, whole.data(), whole.size());
}

UniqueFd OpenDirectory(const std::filesystem::path& path, bool create, std::string& why)
{
    const std::string text = path.string();
    if (text.empty() || text.front() != '/') {
        why = text + " is not an absolute path";
        return {};
    }
    std::deque<std::string> pending = Components(text);
    UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        why = "cannot open /: " + ErrorText(errno);
        return {};
    }
    if (!CheckDirectoryOwner(current.Get(), "/", why))
        return {};
    std::string walked; // for messages: where the walk is
    int links = 0;
    bool retried = false;
    while (!pending.empty()) {
        const std::string name = pending.front();
        if (name == ".") {
            pending.pop_front();
            continue;
        }
        const std::string where = walked + "/" + name;
        UniqueFd next(OpenNoLinks(current.Get(), name, O_PATH | O_DIRECTORY));
        if (next) {
            if (!CheckDirectoryOwner(next.Get(), where, why))
                return {};
            current = std::move(next);
            walked = where;
            pending.pop_front();
            retried = false;
            continue;
        }
        const int error = errno;
        if (error == ENOENT && create && !retried) {
            if (!MakeDirectory(current.Get(), name, why, where))
                return {};
            retried = true; // open it again; a second ENOENT is a failure
            continue;
        }
        if (error == ELOOP || error == ENOTDIR) {
            // The link itself, held open: what is checked is what is read.
            UniqueFd link(OpenNoLinks(current.Get(), name, O_PATH | O_NOFOLLOW));
            struct stat status;
            if (link && ::fstat(link.Get(), &status) == 0 && S_ISLNK(status.st_mode)) {
                if (!TrustedOwner(status.st_uid)) {
                    why = where + " is a symbolic link of user " + std::to_string(status.st_uid);
                    return {};
                }
                if (++links > MaxLinks) {
                    why = where + ": " + ErrorText(ELOOP);
                    return {};
                }
                char target[4096];
                const ssize_t length = ::readlinkat(link.Get(), "", target, sizeof target);
                if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
                    why = "cannot read the link " + where;
                    return {};
                }
                pending.pop_front();
                retried = false;
                const std::string destination(target, static_cast<std::size_t>(length));
                std::deque<std::string> parts = Components(destination);
                pending.insert(pending.begin(), parts.begin(), parts.end());
                if (destination.front() == '/') {
                    current.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                    walked.clear();
                    if (!current) {
                        why = "cannot open /: " + ErrorText(errno);
                        return {};
                    }
                }
                continue;
            }
        }
        if (error == ENOENT)
            why = where + " does not exist";
        else if (error == ENOTDIR || error == ELOOP)
            why = where + " is not a directory";
        else
            why = "cannot open " + where + ": " + OpenErrorText(error);
        return {};
    }
    return current;
}

std::string WhyNotOwnFile(const struct stat& status)
{
    if (S_ISLNK(status.st_mode))
        return "it is a symbolic link";
    if (!S_ISREG(status.st_mode))
        return "it is not a regular file";
    if (status.st_uid != ::geteuid())
        return "it belongs to user " + std::to_string(status.st_uid);
    if (status.st_nlink != 1)
        return "it has other names (hard links)";
    return {};
}

UniqueFd OpenOwnFile(int directory, const std::string& name, int flags, mode_t mode, std::string& why)
{
    UniqueFd fd(OpenNoLinks(directory, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
    if (!fd) {
        const int error = errno;
        struct stat status;
        if (error == ELOOP && ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
            why = WhyNotOwnFile(status);
        else if (error == ENXIO) // O_NONBLOCK on a FIFO without a reader
            why = "it is not a regular file";
        else
            why = OpenErrorText(error);
        return {};
    }
    struct stat status;
    if (::fstat(fd.Get(), &status) != 0) {
        why = ErrorText(errno);
        return {};
    }
    why = WhyNotOwnFile(status);
    if (!why.empty())
        return {};
    return fd;
}

UniqueFd OpenLockFile(int directory, const std::string& name, std::string& why)
{
    UniqueFd fd = OpenOwnFile(directory, name, O_RDWR | O_CREAT, LockFileMode, why);
    if (!fd)
        return {};
    struct stat status;
    if (::fstat(fd.Get(), &status) != 0 || (status.st_mode & 077) != 0) {
        // Someone else may already hold a descriptor to it: a lock anybody
        // else can take is no lock of ours.
        why = "others may open it";
        return {};
    }
    return fd;
}

bool LockFile(int fd, int operation)
{
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool ReadAll(int fd, std::string& text, std::size_t limit)
{
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (text.size() + static_cast<std::size_t>(n) > limit)
            return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace Orvex::Logger::Detail
