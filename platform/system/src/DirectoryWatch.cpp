#include "OrvexSystem/DirectoryWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace OrvexSystem {

namespace {

// Events about the names in a directory and about the directory itself. A
// directory's attributes count: a mode change decides what can be read below.
constexpr uint32_t NamesMask
    = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Writes too: IN_CLOSE_WRITE covers a writer through a shared mapping, which sends no IN_MODIFY.
constexpr uint32_t ContentsMask = NamesMask | IN_MODIFY | IN_CLOSE_WRITE;
constexpr uint32_t NameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// "/a/b/c" -> "/", "/a", "/a/b", "/a/b/c"; empty unless `dir` is absolute and
// normalised: with "." or ".." a path may not mean what its text says.
std::vector<std::string> Chain(const std::string& dir)
{
    std::vector<std::string> chain;
    if (dir.empty() || dir.front() != '/' || (dir.size() > 1 && dir.back() == '/'))
        return chain;
    chain.emplace_back("/");
    size_t start = 1;
    while (start < dir.size()) {
        size_t end = dir.find('/', start);
        if (end == std::string::npos)
            end = dir.size();
        std::string_view component(dir.data() + start, end - start);
        if (component.empty() || component == "." || component == "..")
            return {};
        chain.push_back(dir.substr(0, end));
        start = end + 1;
    }
    return chain;
}

} // namespace

bool DirectoryWatch::IsAtOrBelow(std::string_view path, std::string_view dir)
{
    if (dir == "/")
        return !path.empty() && path.front() == '/';
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

DirectoryWatch::DirectoryWatch(EventReader reader, const char* mountTable)
    : reader_(reader ? std::move(reader) : [](int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); })
    , mountsFd_(::open(mountTable, O_RDONLY | O_CLOEXEC))
{
}

DirectoryWatch::~DirectoryWatch()
{
    Close();
    if (mountsFd_ >= 0)
        ::close(mountsFd_);
}

bool DirectoryWatch::Open()
{
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd_ >= 0;
}

void DirectoryWatch::Close()
{
    if (fd_ >= 0)
        ::close(fd_); // drops every watch and every queued event
    fd_ = -1;
    watched_.clear();
    paths_.clear();
}

bool DirectoryWatch::MountsChanged() const
{
    // The mount table reports a change as a priority event, once per change.
    pollfd mounts { mountsFd_, POLLPRI, 0 };
    return ::poll(&mounts, 1, 0) > 0 && (mounts.revents & (POLLPRI | POLLERR)) != 0;
}

bool DirectoryWatch::Watch(const std::string& dir, Detail detail)
{
    // Without the mount table a mount over a watched path would go unnoticed.
    if (mountsFd_ < 0 || (fd_ < 0 && !Open()))
        return false;
    if (auto found = watched_.find(dir);
        found != watched_.end() && (found->second.detail == Detail::Contents || detail == Detail::Names))
        return true; // its whole path is watched too: a change above would have dropped it

    const std::vector<std::string> chain = Chain(dir);
    if (chain.empty())
        return false;
    // From the top down, so that each directory's own watch exists before it is
    // looked at: from then on any change to it is reported by the one above.
    for (const std::string& path : chain) {
        const Detail want = &path == &chain.back() ? detail : Detail::Names;
        auto found = watched_.find(path);
        if (found != watched_.end() && (found->second.detail == Detail::Contents || want == Detail::Names))
            continue;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return errno == ENOENT || errno == ENOTDIR; // absent: the directory above reports its arrival
        if (S_ISLNK(st.st_mode))
            return false;
        if (!S_ISDIR(st.st_mode))
            return true; // nothing below it; its replacement is reported from above
        const uint32_t mask = (want == Detail::Contents ? ContentsMask : NamesMask) | IN_ONLYDIR | IN_DONT_FOLLOW
            | IN_EXCL_UNLINK | IN_MASK_ADD;
        const int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
        if (wd < 0)
            return errno == ENOENT || errno == ENOTDIR; // replaced meanwhile: reported from above
        Watched& watched = watched_[path];
        if (watched.wd != wd) {
            if (watched.wd >= 0)
                Unmap(watched.wd, path);
            watched.wd = wd;
            paths_[wd].insert(path);
        }
        if (want == Detail::Contents)
            watched.detail = Detail::Contents;
    }
    return true;
}

void DirectoryWatch::Unmap(int wd, const std::string& path)
{
    auto paths = paths_.find(wd);
    if (paths == paths_.end())
        return;
    paths->second.erase(path);
    if (paths->second.empty()) {
        ::inotify_rm_watch(fd_, wd); // fails harmlessly when the kernel has dropped it already
        paths_.erase(paths);
    }
}

void DirectoryWatch::Forget(const std::string& path)
{
    for (auto it = watched_.lower_bound(path); it != watched_.end() && it->first.starts_with(path);) {
        if (IsAtOrBelow(it->first, path)) {
            Unmap(it->second.wd, it->first);
            it = watched_.erase(it);
        } else {
            ++it; // "/a/b-c" sorts between "/a/b" and "/a/b/c"
        }
    }
}

bool DirectoryWatch::Drain(std::vector<Change>& changes)
{
    if (fd_ < 0)
        return true; // nothing watched, so nothing was promised
    bool lost = MountsChanged();
    alignas(inotify_event) char buffer[16 * 1024];
    while (!lost) {
        const ssize_t size = reader_(fd_, buffer, sizeof buffer);
        if (size < 0 && errno == EINTR)
            continue;
        if (size <= 0) {
            lost = size < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                lost = true;
                break;
            }
            auto paths = paths_.find(event->wd);
            if (paths == paths_.end())
                continue; // a watch dropped already
            const std::vector<std::string> bases(paths->second.begin(), paths->second.end());
            const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
            for (const std::string& base : bases) {
                // About the directory itself (deleted, moved, unmounted), or about a name in it.
                Change change { name.empty() ? base : (base == "/" ? "/" : base + "/") + std::string(name),
                    name.empty() || (event->mask & NameEvents) != 0 };
                Forget(change.path); // what was watched there may now be elsewhere
                changes.push_back(std::move(change));
            }
        }
    }
    if (lost) {
        Close(); // the queue goes with it; Watch() starts afresh
        return false;
    }
    return true;
}

} // namespace OrvexSystem
