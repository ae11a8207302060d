#include "LocalFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "Frame.h"

namespace OrvexTOV::Emulation {

namespace {

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// The process's umask, read without changing it (umask(2) would, for every
// thread at once).
mode_t CurrentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The value is octal: for "Umask:" followed by a tab and 0022, strtoul skips the tab and gives
    // 022. If the file or the line is missing, the usual 022 is assumed.
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    return 022;
}

bool WriteAll(int fd, const std::string& content, int& error)
{
    size_t written = 0;
    while (written < content.size()) {
        // A write may take only part: if 4 of 10 bytes went out, the next round sends the 6 from
        // offset 4.
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands for it; trying again could loop forever.
            error = n < 0 ? errno : EIO;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// Writes through an open descriptor, truncating: for what cannot be renamed over.
bool WriteInPlace(const char* path, const std::string& content, std::string& error)
{
    // The mode counts only if the file is created here, and the kernel takes the umask off it.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = std::string("cannot open ") + path + ": " + ErrnoText(errno);
        return false;
    }
    int cause = 0;
    if (!WriteAll(fd, content, cause)) {
        error = std::string("cannot write ") + path + ": " + ErrnoText(cause);
        ::close(fd);
        return false;
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) {
        error = std::string("cannot write ") + path + ": " + ErrnoText(errno);
        return false;
    }
    return true;
}

} // namespace

bool ReadFile(const char* path, std::string& content, std::string& error)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open ") + path + ": " + ErrnoText(errno);
        return false;
    }
    // One byte over the limit is enough to tell that a file is too large, however long it is. A
    // file of exactly the limit still passes. Counting what is read also works where no size is
    // known beforehand, as with a pipe.
    constexpr size_t Enough = size_t(Wire::MaxContentSize) + 1;
    content.clear();
    char buffer[64 * 1024];
    while (content.size() < Enough) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, Enough - content.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::string("cannot read ") + path + ": " + ErrnoText(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (content.size() > Wire::MaxContentSize) {
        content.clear();
        error = std::string(path) + " is larger than an object may be (" + std::to_string(Wire::MaxContentSize)
            + " bytes)";
        return false;
    }
    return true;
}

bool WriteFile(const char* path, const std::string& content, std::string& error)
{
    // A link is followed, as a redirection would: the file it names is replaced.
    std::string target = path;
    struct stat old { };
    bool exists = ::stat(path, &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        if (S_ISDIR(old.st_mode)) {
            error = std::string("cannot open ") + path + ": " + ErrnoText(EISDIR);
            return false;
        }
        return WriteInPlace(path, content, error);
    }
    if (exists) {
        if (char* real = ::realpath(path, nullptr)) {
            target = real;
            std::free(real);
        }
    }
    const auto slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temporary = directory + "/." + base + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        // A directory the caller may not write to, holding a file the caller may.
        if (exists && (cause == EACCES || cause == EPERM) && ::access(path, W_OK) == 0)
            return WriteInPlace(path, content, error);
        error = std::string("cannot open ") + path + ": " + ErrnoText(cause);
        return false;
    }
    const auto fail = [&](const char* what, int cause) {
        error = std::string(what) + path + ": " + ErrnoText(cause);
        ::unlink(temporary.c_str());
        return false;
    };
    if (exists) {
        // Owner first: a change of owner may clear the set-id bits of the mode.
        [[maybe_unused]] const int owned = ::fchown(fd, old.st_uid, old.st_gid);
        ::fchmod(fd, old.st_mode & 07777);
    } else {
        ::fchmod(fd, 0666 & ~CurrentUmask());
    }
    int cause = 0;
    if (!WriteAll(fd, content, cause)) {
        ::close(fd);
        return fail("cannot write ", cause);
    }
    if (::fsync(fd) != 0) {
        cause = errno;
        ::close(fd);
        return fail("cannot write ", cause);
    }
    if (::close(fd) != 0)
        return fail("cannot write ", errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail("cannot replace ", errno);
    return true;
}

} // namespace OrvexTOV::Emulation
