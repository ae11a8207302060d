// What changed in a set of directories since the last look, as inotify tells
// it: the owner watches the directories it has read, and before reading again
// asks which paths changed, re-reading only those. Nobody waits on the
// descriptor: events queue in the kernel until Drain(), so watching costs no
// wakeup between looks.
#pragma once

#include <sys/types.h> // ssize_t

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace OrvexSystem {

class DirectoryWatch {
public:
    // Reads pending events from the inotify descriptor, like read(2): the
    // number of bytes, or -1 with errno set (EAGAIN when none are pending).
    using EventReader = std::function<ssize_t(int fd, void* buffer, size_t size)>;

    // What a watch reports about the files in a directory.
    enum class Detail {
        Names, // files appearing, disappearing, renamed, or their attributes changed
        Contents, // also every write to a file
    };

    // A change at `path`: what is at that path, and everything below it, may
    // differ from what was read before. `names` is true when the names in the
    // directory holding `path` may have changed too.
    struct Change {
        std::string path;
        bool names = false;
    };

    // `reader` stands in for read(2) on the descriptor (tests use it to lose
    // events); `mountTable` is the file whose change tells of a mount or an
    // unmount, which inotify does not report.
    explicit DirectoryWatch(EventReader reader = nullptr, const char* mountTable = "/proc/self/mountinfo");
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // Watches the absolute, normalised directory `dir` and every directory
    // above it, so that any later change to what `dir` holds (at `detail`),
    // and any change of the path leading to it, is reported by Drain(). When
    // `dir` does not exist, its closest existing ancestor is watched and its
    // appearance is reported. Returns false when that cannot be promised (no
    // inotify, a watch refused, a symbolic link on the path: what happens
    // behind a link is not reported): the caller must then look every time.
    bool Watch(const std::string& dir, Detail detail);

    // The changes reported since the last call, appended to `changes`.
    // Returns false when changes were lost (the kernel's queue overflowed, or
    // a file system was mounted or unmounted): everything read before must be
    // read again. Watches of changed paths are dropped; Watch() renews them.
    bool Drain(std::vector<Change>& changes);

    // The number of directories watched (for tests and measurements).
    size_t WatchCount() const { return watched_.size(); }

    // True when `path` is `dir` or lies below it (both absolute, normalised).
    static bool IsAtOrBelow(std::string_view path, std::string_view dir);

private:
    struct Watched {
        int wd = -1;
        Detail detail = Detail::Names;
    };

    bool Open();
    void Close();
    void Forget(const std::string& path); // `path` and everything below it
    void Unmap(int wd, const std::string& path);
    bool MountsChanged() const;

    EventReader reader_;
    int fd_ = -1;
    int mountsFd_ = -1;
    std::map<std::string, Watched> watched_; // by path
    std::map<int, std::set<std::string>> paths_; // by watch descriptor: one inode, possibly several paths
};

} // namespace OrvexSystem
