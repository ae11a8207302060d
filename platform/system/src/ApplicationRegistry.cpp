/*
 * Answers which desktop entries handle a URL scheme, which files carry a desktop id and whether an
 * entry's program is there, from remembered directory listings, parsed entries and program
 * lookups. A query locks mutex_, then calls BeginQuery, which drains the watch and marks what
 * changed as unknown; tree_ and programDirs_ may be relied on only after that. Listed brings one
 * directory's names up to date and Current one file's entry, so unchanged files are not parsed
 * again. Where no watch could be set, or a link may hide a change, the look is repeated instead of
 * remembered.
 */
#include "OrvexSystem/ApplicationRegistry.h"

#include "OrvexSystem/Paths.h"

#include "DesktopEntry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Empty pieces are dropped, so "/a::/b:" gives "/a" and "/b". Callers rely on this when they call
// front() on a piece without checking it.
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

bool EndsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// One number per time, so stamps compare simply: 1 s and 5 ns give 1000000005. 64 bits hold this
// until the year 2262.
int64_t Nanoseconds(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The whole of the regular file at `path`, expected to hold about `size`
// bytes, in one read where it can: the first check reads thousands of them.
// Whatever took the file's place since it was looked at, the read neither
// blocks (a FIFO) nor goes on past MaxEntrySize (a device).
bool ReadEntryFile(const std::string& path, uint64_t size, std::string& text)
{
    struct Descriptor {
        int fd;
        ~Descriptor()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } file { ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) };
    const int fd = file.fd;
    if (fd < 0)
        return false;
    text.resize(size_t(size) + 1); // one more: a file that grew meanwhile shows it
    size_t filled = 0;
    for (;;) {
        const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        // With size 1000 the buffer is 1001 bytes: an unchanged file gives 1000, which is short,
        // and one read was enough. A file that has grown fills all 1001 and the loop goes on with
        // a doubled buffer.
        filled += size_t(got);
        if (filled < text.size()) // a regular file reads short only at its end
            break;
        if (filled == text.size()) {
            // The buffer never exceeds MaxEntrySize + 1, so a file of exactly MaxEntrySize bytes
            // still reads short and is accepted; one byte more fills the buffer and is refused
            // here.
            if (text.size() > MaxEntrySize)
                return false;
            text.resize(std::min<size_t>(text.size() * 2, MaxEntrySize + 1));
        }
    }
    text.resize(filled);
    return true;
}

} // namespace

ApplicationRegistry::ApplicationRegistry()
    : ApplicationRegistry(DefaultApplicationDirs())
{
}

// Nothing is listed or watched yet; the first query does that. The order of the directories
// matters, as results come in it.
ApplicationRegistry::ApplicationRegistry(std::vector<fs::path> applicationDirs, DirectoryWatch::EventReader reader)
    : dirs_(std::move(applicationDirs))
    , watch_(std::move(reader))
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
        // Equal spellings are caught by name first, which also works for directories that do not
        // exist. The identity check below needs a successful stat; a directory that fails it stays
        // in the list, so it is found once it is created.
        if (!names.insert(dir.string()).second)
            continue;
        struct stat st;
        if (::stat(dir.c_str(), &st) == 0 && !identities.insert({ st.st_dev, st.st_ino }).second)
            continue;
        dirs.push_back(std::move(dir));
    }
    return dirs;
}

namespace {

// Adds a slash only where `dir` does not end in one: "/" and "a" give "/a", not "//a". The results
// serve as keys of tree_, so one directory must not get two spellings here.
std::string Join(const std::string& dir, std::string_view name)
{
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path += dir;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

// "/a/b/c" -> { "/a/b", "c" }
std::pair<std::string, std::string> SplitLast(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return { std::string(), path };
    return { slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1) };
}

// Calls `visit` for every element of `map` whose key is `path` or lies below it.
template <typename Map, typename Visit> void ForEachAtOrBelow(Map& map, const std::string& path, Visit visit)
{
    for (auto it = map.lower_bound(path); it != map.end() && it->first.starts_with(path); ++it)
        if (DirectoryWatch::IsAtOrBelow(it->first, path))
            visit(it->second);
}

// Erases every element of `map` whose key is `path` or lies below it.
template <typename Map> void EraseAtOrBelow(Map& map, const std::string& path)
{
    for (auto it = map.lower_bound(path); it != map.end() && it->first.starts_with(path);)
        it = DirectoryWatch::IsAtOrBelow(it->first, path) ? map.erase(it) : std::next(it);
}

} // namespace

// A file that is too large or cannot be read gives a default Entry, not an error. Current
// remembers that like any other result and tries again only when the file's stamp differs.
ApplicationRegistry::Entry ApplicationRegistry::Parse(const std::string& path, uint64_t size)
{
    Entry entry;
    std::string text;
    if (size > MaxEntrySize || !ReadEntryFile(path, size, text))
        return entry;
    DesktopEntry::Application application = DesktopEntry::Summarize(text);
    entry.isCopy = application.visible;
    entry.schemes = std::move(application.schemes);
    entry.program = std::move(application.program);
    return entry;
}

// Binary search, so `items` must be sorted by name, as Listed leaves it. The pointer is good only
// until Listed replaces the vector.
ApplicationRegistry::Item* ApplicationRegistry::Dir::Find(std::string_view name)
{
    auto found = std::lower_bound(
        items.begin(), items.end(), name, [](const Item& item, std::string_view key) { return item.name < key; });
    return found != items.end() && found->name == name ? &*found : nullptr;
}

// Must run under the lock and before anything remembered is used. The new query_ number also ends
// the validity of listings of unwatched directories, which hold for one query only.
void ApplicationRegistry::BeginQuery()
{
    ++query_;
    changes_.clear();
    if (!watch_.Drain(changes_)) {
        // Changes were lost: nothing read before can be trusted. Parsed entries
        // stay, to be reused where a file's identity shows it unchanged.
        for (auto& [path, dir] : tree_) {
            dir.trusted = dir.listed = false;
            for (Item& item : dir.items)
                item.known = false;
        }
        programDirs_.clear();
        return;
    }
    for (const DirectoryWatch::Change& change : changes_)
        Forget(change);
}

// Only marks things as unknown; the reading is left to the query that needs them. A change to
// "/d/a.desktop" makes "/d" be listed again if names changed, and the item "a.desktop" be looked
// at again in either case.
void ApplicationRegistry::Forget(const DirectoryWatch::Change& change)
{
    const auto [parent, name] = SplitLast(change.path);
    if (auto dir = tree_.find(parent); dir != tree_.end()) {
        if (change.names)
            dir->second.listed = false;
        if (Item* item = dir->second.Find(name))
            item->known = false;
    }
    // The changed path may itself be a directory: its own watch and those below it no longer
    // count, so Listed sets them anew. Parsed entries stay and are reused if their stamps still
    // match.
    ForEachAtOrBelow(tree_, change.path, [](Dir& dir) {
        dir.trusted = dir.listed = false;
        for (Item& item : dir.items)
            item.known = false;
    });
    // The same change may concern a directory on the program search path, so the remembered answer
    // for this name goes too, whether it was "exists" or "missing".
    if (auto dir = programDirs_.find(parent); dir != programDirs_.end())
        dir->second.programs.erase(name);
    EraseAtOrBelow(programDirs_, change.path);
}

ApplicationRegistry::Dir& ApplicationRegistry::Listed(const std::string& path)
{
    Dir& dir = tree_[path];
    // A watched directory stays listed until Forget or a lost change says otherwise. One without a
    // watch is read once per query: `look` equals query_ for the rest of that query and differs in
    // the next.
    if (dir.listed && (dir.trusted || dir.look == query_))
        return dir;
    if (!dir.trusted) {
        // Watched before it is read: a change from here on is reported.
        dir.trusted = watch_.Watch(path, DirectoryWatch::Detail::Contents);
        for (Item& item : dir.items)
            item.known = false;
    }
    dir.listed = true;
    dir.look = query_;

    std::vector<Item> items;
    if (DIR* stream = ::opendir(path.c_str())) {
        std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
        const int dirFd = ::dirfd(stream);
        while (const struct dirent* found = ::readdir(stream)) {
            std::string_view name = found->d_name;
            if (name == "." || name == "..")
                continue;
            unsigned char type = found->d_type;
            // Some file systems do not report the type. lstat semantics are needed here so that a
            // link is seen as a link; kinds other than directory and link may pass as DT_REG
            // because Current checks the file itself.
            if (type == DT_UNKNOWN) {
                struct stat st;
                type = ::fstatat(dirFd, found->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ? DT_UNKNOWN
                    : S_ISDIR(st.st_mode)                                             ? DT_DIR
                    : S_ISLNK(st.st_mode)                                             ? DT_LNK
                                                                                      : DT_REG;
            }
            // Only real subdirectories: a linked one could lead back up.
            if (type != DT_DIR && !EndsWith(name, DesktopSuffix))
                continue;
            Item& item = items.emplace_back();
            item.name = name;
            item.isDir = type == DT_DIR;
            item.link = type == DT_LNK;
        }
    }
    // Directory order is the file system's; sorted, handlers come in a stable order.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });

    // Keep what was known of the names still there; forget subdirectories gone.
    auto old = dir.items.begin();
    // Merges two lists sorted by name. With old a, b, d and new b, c: a is passed over, b keeps
    // its old Item with the parsed entry, c starts empty, and d is left to the loop after this
    // one. A subdirectory that went takes its whole subtree out of tree_.
    for (Item& item : items) {
        for (; old != dir.items.end() && old->name < item.name; ++old)
            if (old->isDir)
                EraseAtOrBelow(tree_, Join(path, old->name));
        if (old != dir.items.end() && old->name == item.name) {
            // An Item is carried over only if it is the same kind of thing; a directory replaced
            // by a file of that name must not keep the old flags or subtree.
            if (old->isDir == item.isDir && old->link == item.link)
                item = std::move(*old);
            else if (old->isDir)
                EraseAtOrBelow(tree_, Join(path, old->name));
            ++old;
        }
    }
    for (; old != dir.items.end(); ++old)
        if (old->isDir)
            EraseAtOrBelow(tree_, Join(path, old->name));
    dir.items = std::move(items);
    return dir;
}

// Returns the up-to-date entry of a file, or null when it is not a regular file. An entry that
// could not be read still comes back non-null, so callers check isCopy too. The pointer leads into
// `item`.
const ApplicationRegistry::Entry* ApplicationRegistry::Current(const std::string& dir, Item& item)
{
    // Items marked `recheck` get a stat at every call, but are parsed again only if the stamp
    // differs.
    if (item.known && !item.recheck)
        return item.regular && item.parsed ? &item.entry : nullptr;

    const std::string path = Join(dir, item.name);
    struct stat st;
    item.known = true;
    item.regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // A link's target, or another link to the same file, can change with no word to this directory's watch.
    item.recheck = item.link || (item.regular && st.st_nlink > 1);
    if (!item.regular) {
        item.parsed = false;
        item.entry = Entry();
        return nullptr;
    }
    // The change time is included because an edit can keep the size and set the modification time
    // back; the inode tells a file that was replaced by another.
    const Stamp stamp { uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), Nanoseconds(st.st_mtim),
        Nanoseconds(st.st_ctim) };
    if (!item.parsed || item.stamp != stamp) {
        item.entry = Parse(path, stamp.size);
        // This stamp was taken before the read, so it is never newer than the text it stands for.
        item.stamp = stamp;
        item.parsed = true;
    }
    return &item.entry;
}

// Collects the ids of visible entries that list `scheme`. Subdirectories become part of the id:
// "kde/foo.desktop" is "kde-foo.desktop". An id found in several directories is returned once, at
// its first place, and a copy without the scheme does not hide a later one that has it.
void ApplicationRegistry::Walk(const std::string& path, const std::string& idPrefix, int depth,
    const std::string& scheme, std::vector<std::string>& handlers)
{
    // The reference and the loop over `items` must survive the recursion: deeper calls list and
    // erase only paths below this one, and tree_ must keep its elements in place when others are
    // added.
    Dir& dir = Listed(path);
    for (Item& item : dir.items) {
        if (item.name.front() == '.')
            continue;
        if (item.isDir) {
            if (depth < MaxDepth)
                Walk(Join(path, item.name), idPrefix + item.name + "-", depth + 1, scheme, handlers);
            continue;
        }
        const Entry* entry = Current(path, item);
        if (entry == nullptr || !entry->isCopy
            || std::find(entry->schemes.begin(), entry->schemes.end(), scheme) == entry->schemes.end())
            continue;
        std::string id = idPrefix + item.name;
        if (std::find(handlers.begin(), handlers.end(), id) == handlers.end())
            handlers.push_back(std::move(id));
    }
}

std::optional<std::vector<std::string>> ApplicationRegistry::HandlersForURLScheme(std::string_view scheme)
{
    std::lock_guard lock(mutex_);
    BeginQuery();
    // Walk compares schemes exactly, so the wanted one is lowered once here: "HTTPS" is looked up
    // as "https".
    const std::string wanted = DesktopEntry::AsciiLower(scheme);
    std::vector<std::string> handlers;
    for (const fs::path& dir : dirs_)
        Walk(dir.string(), "", 0, wanted, handlers);
    if (handlers.empty())
        return std::nullopt;
    return handlers;
}

void ApplicationRegistry::FindCopies(
    const std::string& path, std::string_view rest, int depth, std::vector<fs::path>& copies)
{
    // "a-b-c.desktop" may be a-b-c.desktop, a/b-c.desktop, a-b/c.desktop or
    // a/b/c.desktop: follow the dashes only where such a subdirectory exists.
    Dir& dir = Listed(path);
    if (Item* file = dir.Find(rest); file != nullptr && !file->isDir) {
        const Entry* entry = Current(path, *file);
        if (entry != nullptr && entry->isCopy)
            copies.emplace_back(Join(path, rest));
    }
    if (depth >= MaxDepth)
        return;
    // For "a-b-c.desktop" the first dash tries subdirectory "a" with the rest "b-c.desktop", the
    // second "a-b" with "c.desktop". Every match is kept, since several of these files may exist
    // side by side.
    for (size_t dash = rest.find('-'); dash != std::string_view::npos; dash = rest.find('-', dash + 1)) {
        std::string_view component = rest.substr(0, dash);
        if (component.empty() || component.front() == '.') // no "..", no hidden directories
            continue;
        if (const Item* sub = dir.Find(component); sub != nullptr && sub->isDir)
            FindCopies(Join(path, component), rest.substr(dash + 1), depth + 1, copies);
    }
}

std::optional<std::vector<fs::path>> ApplicationRegistry::ApplicationCopies(std::string_view desktopId)
{
    // The id becomes part of a path, so a slash, which could lead out of the directory, and a NUL,
    // which would cut the path short in a system call, are refused. The bare suffix is no id
    // either.
    if (!EndsWith(desktopId, DesktopSuffix) || desktopId.size() == DesktopSuffix.size()
        || desktopId.find('/') != std::string_view::npos || desktopId.find('\0') != std::string_view::npos
        || desktopId.front() == '.')
        return std::nullopt;

    std::lock_guard lock(mutex_);
    BeginQuery();
    std::vector<fs::path> copies;
    for (const fs::path& dir : dirs_)
        FindCopies(dir.string(), desktopId, 0, copies);
    if (copies.empty())
        return std::nullopt;
    return copies;
}

bool ApplicationRegistry::IsProgram(const std::string& path)
{
    // lstat comes first because only it shows that the path is a link. A link whose target is
    // missing leaves `recheck` set, so the target is noticed when it appears. Any one execute bit
    // is enough, whoever it is for; directories do not count although they carry such bits.
    auto check = [&path](bool& recheck) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return false;
        recheck = S_ISLNK(st.st_mode); // the target's changes are not reported
        if (recheck && ::stat(path.c_str(), &st) != 0)
            return false;
        recheck = recheck || (!S_ISDIR(st.st_mode) && st.st_nlink > 1);
        return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
    };

    const auto [parent, name] = SplitLast(path);
    ProgramDir& dir = programDirs_[parent];
    // Answers from before the watch may be stale, so they are dropped and the watch is set before
    // the file is looked at. If it cannot be set, the answer is worked out each time and not
    // stored.
    if (!dir.trusted) {
        dir.programs.clear();
        dir.trusted = watch_.Watch(parent, DirectoryWatch::Detail::Names);
    }
    if (!dir.trusted) {
        bool recheck = false;
        return check(recheck);
    }
    if (auto known = dir.programs.find(name); known != dir.programs.end() && !known->second.recheck)
        return known->second.exists;
    Program program;
    program.exists = check(program.recheck);
    dir.programs.insert_or_assign(name, program);
    return program.exists;
}

// An absolute path is checked directly, a bare name in each absolute directory of PATH until one
// has it. Both go through UnderRoot, as the applications directories do. An empty program never
// exists, so an entry without one is not reachable.
bool ApplicationRegistry::ProgramExists(const std::string& program)
{
    if (program.empty())
        return false;
    if (program.front() == '/')
        return IsProgram(UnderRoot(program).string());
    if (program.find('/') != std::string::npos) // relative to nothing in particular
        return false;
    const char* path = std::getenv("PATH");
    for (const std::string& dir : Split(path != nullptr && *path != '\0' ? path : DefaultPath, ':'))
        if (dir.front() == '/' && IsProgram((UnderRoot(dir) / program).string()))
            return true;
    return false;
}

bool ApplicationRegistry::IsReachable(const fs::path& entryFile)
{
    std::lock_guard lock(mutex_);
    BeginQuery();
    const std::string path = entryFile.string();
    const auto [parent, name] = SplitLast(path);
    // A parent in tree_ has been listed by an earlier query, so its remembered entry can serve.
    // Before that, even a file in an applications directory takes the direct way below.
    if (tree_.contains(parent) && EndsWith(name, DesktopSuffix)) {
        Dir& dir = Listed(parent);
        Item* item = dir.Find(name);
        const Entry* entry = item != nullptr && !item->isDir ? Current(parent, *item) : nullptr;
        return entry != nullptr && entry->isCopy && ProgramExists(entry->program);
    }
    // A file outside the applications directories: read as it is, nothing kept.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const Entry entry = Parse(path, uint64_t(st.st_size));
    return entry.isCopy && ProgramExists(entry.program);
}

// Does not call BeginQuery, so asking for the count neither takes in waiting changes nor forgets
// anything.
size_t ApplicationRegistry::WatchCount()
{
    std::lock_guard lock(mutex_);
    return watch_.WatchCount();
}

} // namespace OrvexSystem
