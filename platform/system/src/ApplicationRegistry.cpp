#include "OrvexSystem/ApplicationRegistry.h"

#include "OrvexSystem/Paths.h"

#include <glib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

namespace fs = std::filesystem;

namespace OrvexSystem {

namespace {

constexpr std::string_view DesktopSuffix = ".desktop";
constexpr int MaxDepth = 16; // subdirectories of an applications directory; stops link loops too
// Real entries are a few KiB; anything far larger is not read (it would be, whole, at every change).
constexpr uint64_t MaxEntrySize = 1 << 20;
constexpr const char* DefaultDataDirs = "/usr/local/share:/usr/share";
constexpr const char* DefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* FlatpakApplications = "/var/lib/flatpak/exports/share/applications";
constexpr const char* SnapApplications = "/var/lib/snapd/desktop/applications";

std::vector<std::string> Split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string Lower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
    return lower;
}

bool EndsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

int64_t Nanoseconds(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct StringDeleter {
    void operator()(gchar* text) const { g_free(text); }
};
struct StrvDeleter {
    void operator()(gchar** strings) const { g_strfreev(strings); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;
using String = std::unique_ptr<gchar, StringDeleter>;
using Strv = std::unique_ptr<gchar*, StrvDeleter>;

constexpr const char* Group = G_KEY_FILE_DESKTOP_GROUP;

} // namespace

ApplicationRegistry::ApplicationRegistry()
    : ApplicationRegistry(DefaultApplicationDirs())
{
}

ApplicationRegistry::ApplicationRegistry(std::vector<fs::path> applicationDirs)
    : dirs_(std::move(applicationDirs))
{
}

std::vector<fs::path> ApplicationRegistry::DefaultApplicationDirs()
{
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    if (dataDirs == nullptr || *dataDirs == '\0')
        dataDirs = DefaultDataDirs;

    std::vector<std::string> candidates;
    for (const std::string& dir : Split(dataDirs, ':'))
        if (dir.front() == '/') // XDG ignores relative entries
            candidates.push_back((fs::path(dir) / "applications").lexically_normal().string());
    candidates.emplace_back(FlatpakApplications);
    candidates.emplace_back(SnapApplications);

    // The same directory twice (listed twice, or reached through a link) would
    // count every application in it twice.
    std::vector<fs::path> dirs;
    std::set<std::string> names;
    std::set<std::pair<dev_t, ino_t>> identities;
    for (const std::string& candidate : candidates) {
        fs::path dir = UnderRoot(candidate);
        if (!names.insert(dir.string()).second)
            continue;
        struct stat st;
        if (::stat(dir.c_str(), &st) == 0 && !identities.insert({ st.st_dev, st.st_ino }).second)
            continue;
        dirs.push_back(std::move(dir));
    }
    return dirs;
}

const ApplicationRegistry::Entry& ApplicationRegistry::Lookup(const std::string& path, const Entry& stamp)
{
    auto cached = cache_.find(path);
    if (cached != cache_.end() && cached->second.device == stamp.device && cached->second.inode == stamp.inode
        && cached->second.size == stamp.size && cached->second.mtimeNs == stamp.mtimeNs
        && cached->second.ctimeNs == stamp.ctimeNs) {
        cached->second.walk = std::max(cached->second.walk, stamp.walk);
        return cached->second;
    }

    Entry entry = stamp;
    KeyFile file(g_key_file_new());
    if (stamp.size <= MaxEntrySize && g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        String type(g_key_file_get_string(file.get(), Group, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr));
        bool hidden = g_key_file_get_boolean(file.get(), Group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
        entry.isCopy = type && g_strcmp0(type.get(), G_KEY_FILE_DESKTOP_TYPE_APPLICATION) == 0 && !hidden;
        if (entry.isCopy) {
            gsize count = 0;
            Strv mimeTypes(
                g_key_file_get_string_list(file.get(), Group, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, &count, nullptr));
            for (gsize i = 0; i < count; ++i)
                entry.mimeTypes.push_back(Lower(mimeTypes.get()[i]));

            String tryExec(g_key_file_get_string(file.get(), Group, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, nullptr));
            if (tryExec && *tryExec) {
                entry.program = tryExec.get();
            } else {
                String exec(g_key_file_get_string(file.get(), Group, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
                gchar** argv = nullptr;
                if (exec && g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) {
                    Strv owned(argv);
                    entry.program = argv[0];
                }
            }
        }
    }
    return cache_.insert_or_assign(path, std::move(entry)).first->second;
}

namespace {

// The identity of the file at `path` (links followed); false when it is not a
// regular file that can be reached.
template <typename EntryT> bool StampOf(int dirFd, const char* name, EntryT& stamp)
{
    struct stat st;
    if (::fstatat(dirFd, name, &st, 0) != 0 || !S_ISREG(st.st_mode))
        return false;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = uint64_t(st.st_size);
    stamp.mtimeNs = Nanoseconds(st.st_mtim);
    stamp.ctimeNs = Nanoseconds(st.st_ctim);
    return true;
}

} // namespace

void ApplicationRegistry::Walk(const std::string& dir, const std::string& idPrefix, int depth,
    const std::string& mimeType, std::vector<std::string>& handlers)
{
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr)
        return;
    std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
    int dirFd = ::dirfd(stream);

    std::vector<std::pair<std::string, bool>> names; // name, is a directory
    while (const struct dirent* item = ::readdir(stream)) {
        std::string_view name = item->d_name;
        if (name.empty() || name.front() == '.')
            continue;
        bool isDir = item->d_type == DT_DIR;
        if (item->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = ::fstatat(dirFd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir || EndsWith(name, DesktopSuffix))
            names.emplace_back(name, isDir);
    }
    // Directory order is the file system's; sort so that handlers come in a stable order.
    std::sort(names.begin(), names.end());

    for (const auto& [name, isDir] : names) {
        if (isDir) {
            // Only real subdirectories: a linked one could lead back up.
            if (depth < MaxDepth)
                Walk(dir + "/" + name, idPrefix + name + "-", depth + 1, mimeType, handlers);
            continue;
        }
        Entry stamp;
        if (!StampOf(dirFd, name.c_str(), stamp))
            continue;
        stamp.walk = walks_;
        const Entry& entry = Lookup(dir + "/" + name, stamp);
        if (!entry.isCopy
            || std::find(entry.mimeTypes.begin(), entry.mimeTypes.end(), mimeType) == entry.mimeTypes.end())
            continue;
        std::string id = idPrefix + name;
        if (std::find(handlers.begin(), handlers.end(), id) == handlers.end())
            handlers.push_back(std::move(id));
    }
}

std::optional<std::vector<std::string>> ApplicationRegistry::HandlersForURLScheme(std::string_view scheme)
{
    std::lock_guard lock(mutex_);
    std::string mimeType = "x-scheme-handler/" + Lower(scheme);
    std::vector<std::string> handlers;
    // A full walk sees every entry that exists: the cache keeps only those, so
    // removed entries do not linger.
    ++walks_;
    for (const fs::path& dir : dirs_)
        Walk(dir.string(), "", 0, mimeType, handlers);
    std::erase_if(cache_, [this](const auto& item) { return item.second.walk != walks_; });
    if (handlers.empty())
        return std::nullopt;
    return handlers;
}

void ApplicationRegistry::FindCopies(
    const fs::path& dir, std::string_view rest, int depth, std::vector<fs::path>& copies)
{
    // "a-b-c.desktop" may be a-b-c.desktop, a/b-c.desktop, a-b/c.desktop or
    // a/b/c.desktop: follow the dashes only where such a subdirectory exists.
    fs::path file = dir / std::string(rest);
    Entry stamp;
    if (StampOf(AT_FDCWD, file.c_str(), stamp) && Lookup(file.string(), stamp).isCopy)
        copies.push_back(file);
    if (depth >= MaxDepth)
        return;
    for (size_t dash = rest.find('-'); dash != std::string_view::npos; dash = rest.find('-', dash + 1)) {
        std::string component(rest.substr(0, dash));
        if (component.empty() || component.front() == '.') // no "..", no hidden directories
            continue;
        fs::path sub = dir / component;
        struct stat st;
        if (::lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            FindCopies(sub, rest.substr(dash + 1), depth + 1, copies);
    }
}

std::optional<std::vector<fs::path>> ApplicationRegistry::ApplicationCopies(std::string_view desktopId)
{
    if (!EndsWith(desktopId, DesktopSuffix) || desktopId.size() == DesktopSuffix.size()
        || desktopId.find('/') != std::string_view::npos || desktopId.find('\0') != std::string_view::npos
        || desktopId.front() == '.')
        return std::nullopt;

    std::lock_guard lock(mutex_);
    std::vector<fs::path> copies;
    for (const fs::path& dir : dirs_)
        FindCopies(dir, desktopId, 0, copies);
    if (copies.empty())
        return std::nullopt;
    return copies;
}

bool ApplicationRegistry::ProgramExists(const std::string& program) const
{
    auto isProgram = [](const fs::path& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
    };
    if (program.empty())
        return false;
    if (program.front() == '/')
        return isProgram(UnderRoot(program));
    if (program.find('/') != std::string::npos) // relative to nothing in particular
        return false;
    const char* path = std::getenv("PATH");
    for (const std::string& dir : Split(path != nullptr && *path != '\0' ? path : DefaultPath, ':'))
        if (dir.front() == '/' && isProgram(UnderRoot(dir) / program))
            return true;
    return false;
}

bool ApplicationRegistry::IsReachable(const fs::path& entryFile)
{
    std::lock_guard lock(mutex_);
    Entry stamp;
    if (!StampOf(AT_FDCWD, entryFile.c_str(), stamp))
        return false;
    const Entry& entry = Lookup(entryFile.string(), stamp);
    return entry.isCopy && ProgramExists(entry.program);
}

} // namespace OrvexSystem
