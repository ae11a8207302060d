// Opening the facility's own files (logs, their lock files, the registry) in
// a root process without being steered by other users: directories are walked
// from "/" one descriptor at a time, files are opened relative to their
// directory with openat2 refusing every link, and whatever is created gets a
// fixed mode whatever the umask.
#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace Orvex::Logger::Detail {

// Directories the facility creates; files it creates are 0644 or tighter.
constexpr mode_t DirectoryMode = 0755;
constexpr mode_t FileMode = 0644;
constexpr mode_t LockFileMode = 0600;

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : fd_(fd)
    {
    }
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(other.Release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// openat2(2) of `name` in `directory` that follows no link, symbolic or
// magic (/proc's), anywhere in `name`; O_CLOEXEC is added. The descriptor, or
// -1 with errno set: ELOOP for a link, ENOSYS from a kernel older than 5.6
// (where nothing is opened rather than opened unsafely).
int OpenNoLinks(int directory, const std::string& name, int flags, mode_t mode = 0);

// The directory at the absolute `path` (an O_PATH descriptor, for the *at
// calls). A symbolic link on the way is followed only when root or this
// process's user owns it, since only a link someone else planted can send
// this process's files somewhere it did not mean; such a link is opened
// itself (O_PATH | O_NOFOLLOW) and checked and read through that descriptor.
// A directory on the way that another user owns is refused likewise: they
// could replace what is in it. With `create`, missing
// directories are made with DirectoryMode. On failure `why` says what stood
// in the way.
UniqueFd OpenDirectory(const std::filesystem::path& path, bool create, std::string& why);

// What the facility accepts as a file of its own to write, lock or rename:
// a regular file of this process's effective user with no other name
// (another name would make a write land in a file that was not meant).
// Empty when it is acceptable, else why not.
std::string WhyNotOwnFile(const struct stat& status);

// Opens `name` in `directory` by OpenNoLinks with O_NOFOLLOW | O_NONBLOCK |
// O_NOCTTY added to `flags` (creating it with `mode` when `flags` has
// O_CREAT), and keeps it only when WhyNotOwnFile accepts it. A link, a FIFO,
// a device or a directory there is never written, only refused with `why`.
UniqueFd OpenOwnFile(int directory, const std::string& name, int flags, mode_t mode, std::string& why);

// Opens (creating as needed) the lock file `name` in `directory`: an own file
// that nobody else can open, so that nobody else can hold its lock.
UniqueFd OpenLockFile(int directory, const std::string& name, std::string& why);

// flock, retried on EINTR.
bool LockFile(int fd, int operation);

// Reads the rest of `fd` into `text`; false on a read error or once more
// than `limit` bytes came.
bool ReadAll(int fd, std::string& text, std::size_t limit);

// Writes all of [data, data + size); false on an error (errno set).
bool WriteAll(int fd, const char* data, std::size_t size);

// "strerror(error)", safe from any thread.
std::string ErrorText(int error);

// Writes `line` and a line feed to standard error in one write.
void ReportToStandardError(const std::string& line);

} // namespace Orvex::Logger::Detail
