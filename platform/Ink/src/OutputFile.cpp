#include "OrvexInk/OutputFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace OrvexInk {
namespace {

[[noreturn]] void Fail(int error) { throw WriteError(std::strerror(error)); }

const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// Where the bytes go: the name itself, or the regular file a link names.
struct Target {
    std::string path;
    bool exists = false;
    struct stat st { };
};

Target Resolve(const std::string& path)
{
    Target target;
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            Fail(errno);
        target.path = path; // a new name
        return target;
    }
    const bool link = S_ISLNK(st.st_mode);
    if (link) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            if (errno == ENOENT)
                throw WriteError("it is a symbolic link to nothing");
            Fail(errno);
        }
        target.path = resolved;
        std::free(resolved);
    } else {
        target.path = path;
    }
    if (link && ::stat(target.path.c_str(), &st) != 0)
        Fail(errno);
    // Never opened unless it is a regular file: opening a device or a FIFO
    // may do something of its own.
    if (!S_ISREG(st.st_mode))
        throw WriteError(std::string(link ? "it links to " : "it is ") + KindOf(st.st_mode) + ", not a regular file");
    // Opened for writing, never truncated, without following a link and
    // without blocking: a check that the caller may write it, and that it
    // is still a regular file (fstat: the name may have changed meanwhile).
    const int fd = ::open(target.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        Fail(errno);
    const int statted = ::fstat(fd, &target.st);
    const int error = errno;
    ::close(fd);
    if (statted != 0)
        Fail(error);
    if (!S_ISREG(target.st.st_mode))
        throw WriteError(
            std::string(link ? "it links to " : "it is ") + KindOf(target.st.st_mode) + ", not a regular file");
    target.exists = true;
    return target;
}

std::string Folder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's umask, read without changing it (umask(2) would, for a
// moment, for every thread).
mode_t Umask()
{
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 022;
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::sscanf(line, "Umask: %o", &mask) == 1)
                break;
        }
        std::fclose(status);
        return static_cast<mode_t>(mask & 0777);
    }
    return 022;
}

// An empty file with one name is one its caller made for the bytes: a
// thumbnail service makes it, keeps it open and reads the picture through
// that descriptor, so a new file renamed over it would never be seen. It is
// written where it is; it holds nothing to lose, and on failure it is cut
// back to empty, as it was. False when it is no longer that file (changed,
// filled or linked meanwhile): it is then replaced like any other.
bool FillEmpty(const Target& target, std::string_view bytes)
{
    const int fd = ::open(target.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        Fail(errno);
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != target.st.st_dev || st.st_ino != target.st.st_ino
        || st.st_size != 0 || st.st_nlink != 1) {
        ::close(fd);
        return false;
    }
    auto abandon = [&](int error) {
        (void)!::ftruncate(fd, 0);
        ::close(fd);
        Fail(error);
    };
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            abandon(errno);
        if (n == 0)
            abandon(EIO);
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0)
        abandon(errno);
    ::close(fd); // synced: the bytes are there whatever close says
    return true;
}

} // namespace

void WriteOutputFile(const std::string& path, std::string_view bytes)
{
    if (path.empty())
        throw WriteError("no file name");
    const Target target = Resolve(path);
    if (target.exists && target.st.st_size == 0 && target.st.st_nlink == 1 && FillEmpty(target, bytes))
        return;
    const std::string folder = Folder(target.path);
    std::string temporary = folder + "/." + BaseName(target.path).substr(0, 200) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        Fail(errno);
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        Fail(error);
    };
    // The new file looks like the old one (or like any new file here).
    const mode_t mode = target.exists ? (target.st.st_mode & 07777) : (0666 & ~Umask());
    if (::fchmod(fd, mode) != 0)
        abandon(errno);
    if (target.exists && (target.st.st_uid != ::geteuid() || target.st.st_gid != ::getegid()))
        (void)!::fchown(fd, target.st.st_uid, target.st.st_gid); // root keeps the owner; others cannot
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            abandon(errno);
        if (n == 0)
            abandon(EIO);
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0)
        abandon(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        Fail(error);
    }
    int renamed;
    if (target.exists) {
        renamed = ::rename(temporary.c_str(), target.path.c_str());
    } else {
        // A new name stays new: whatever appeared there meanwhile is not
        // replaced.
        renamed = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.path.c_str(), RENAME_NOREPLACE);
        if (renamed != 0 && errno == EINVAL) { // a file system without it
            renamed = ::link(temporary.c_str(), target.path.c_str());
            if (renamed == 0)
                ::unlink(temporary.c_str());
        }
    }
    if (renamed != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        if (error == EEXIST)
            throw WriteError("something else took its name while it was written");
        Fail(error);
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir); // the rename lasts too
        ::close(dir);
    }
}

} // namespace OrvexInk
