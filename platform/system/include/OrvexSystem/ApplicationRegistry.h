// The installed applications as freedesktop Desktop Entries describe them:
// which ones handle a URL scheme, where each one is installed, and whether an
// installed copy is still there.
//
// An application is known by its desktop file ID (the entry's path below an
// applications directory, '/' turned into '-': "org.example.Client.desktop").
// Each entry file with that ID in any of the directories is one installed
// copy, so an application present in two directories has two copies. An entry
// that is not of Type=Application, that is Hidden (deleted), that cannot be
// parsed, or that is not a regular file of at most 1 MiB is no copy of anything.
//
// Nothing is looked at twice without cause: the directories read are watched
// (DirectoryWatch), and a query re-reads only the names that a reported change
// concerns, trusting what it read before for the rest. Its answer is always the
// one a fresh walk of every directory would give: what the watch cannot vouch
// for (a path through a symbolic link, a hard-linked file) is looked at every
// time, and lost events make the next query read everything again.
#pragma once

#include "OrvexSystem/DirectoryWatch.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace OrvexSystem {

class ApplicationRegistry {
public:
    // Searches DefaultApplicationDirs() as they are when constructed.
    ApplicationRegistry();
    // Searches `applicationDirs`, first ones first. `reader` stands in for the
    // read of the watch's events (see DirectoryWatch).
    explicit ApplicationRegistry(
        std::vector<std::filesystem::path> applicationDirs, DirectoryWatch::EventReader reader = nullptr);
    ApplicationRegistry(const ApplicationRegistry&) = delete;
    ApplicationRegistry& operator=(const ApplicationRegistry&) = delete;

    // The applications directories a machine-wide process searches, in
    // precedence order, each resolved under ORVEX_ROOT: "applications" in every
    // $XDG_DATA_DIRS entry (default /usr/local/share:/usr/share), then the
    // exports of Flatpak and Snap. Relative entries are ignored, duplicates
    // (the same directory reached twice) kept once.
    static std::vector<std::filesystem::path> DefaultApplicationDirs();

    const std::vector<std::filesystem::path>& ApplicationDirs() const { return dirs_; }

    // The IDs of the applications whose entry lists MimeType
    // x-scheme-handler/<scheme> (case-insensitive), in the order first found;
    // nullopt when there is none.
    std::optional<std::vector<std::string>> HandlersForURLScheme(std::string_view scheme);

    // The entry files of the installed copies of `desktopId`, in directory
    // precedence order; nullopt when there is none or the ID is malformed.
    std::optional<std::vector<std::filesystem::path>> ApplicationCopies(std::string_view desktopId);

    // True while the entry file exists and names a program (TryExec, else the
    // first word of Exec) that exists: an absolute path under ORVEX_ROOT, or a
    // bare name found in $PATH's directories under ORVEX_ROOT.
    bool IsReachable(const std::filesystem::path& entryFile);

    // The number of directories watched (for tests and measurements).
    size_t WatchCount();

private:
    struct Entry {
        bool isCopy = false; // a parsed, visible application entry
        std::vector<std::string> schemes; // lower-case, of its x-scheme-handler MIME types
        std::string program; // TryExec, else Exec's program; may be empty
    };
    // A file's identity when it was read: a change of any means read again.
    struct Stamp {
        uint64_t device = 0, inode = 0, size = 0;
        int64_t mtimeNs = 0, ctimeNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    // One name in an applications directory: a real subdirectory, or a file
    // whose name ends in ".desktop".
    struct Item {
        std::string name;
        bool isDir = false;
        bool link = false; // a symbolic link: what it points to is not watched
        bool known = false; // `regular`, `stamp` and `entry` are those of the file now
        bool recheck = false; // changes may go unreported: looked at every time
        bool regular = false; // a regular file (links followed)
        bool parsed = false;
        Stamp stamp;
        Entry entry;
    };
    struct Dir {
        bool trusted = false; // watched: what was read stays true until a change is reported
        bool listed = false; // `items` holds the names there now
        uint64_t look = 0; // the query that listed it
        std::vector<Item> items; // by name
        Item* Find(std::string_view name);
    };
    struct Program {
        bool exists = false;
        bool recheck = false;
    };
    struct ProgramDir {
        bool trusted = false;
        std::unordered_map<std::string, Program> programs;
    };

    static Entry Parse(const std::string& path, uint64_t size);
    // Starts a query: takes in the changes reported since the last one.
    void BeginQuery();
    void Forget(const DirectoryWatch::Change& change);
    // The directory at `path` with its names as they are now.
    Dir& Listed(const std::string& path);
    // The entry of `item` in directory `dir` as it is now; nullptr when it is no readable regular file.
    const Entry* Current(const std::string& dir, Item& item);
    void Walk(const std::string& dir, const std::string& idPrefix, int depth, const std::string& scheme,
        std::vector<std::string>& handlers);
    void FindCopies(
        const std::string& dir, std::string_view rest, int depth, std::vector<std::filesystem::path>& copies);
    bool ProgramExists(const std::string& program);
    bool IsProgram(const std::string& path);

    std::vector<std::filesystem::path> dirs_;
    std::mutex mutex_;
    DirectoryWatch watch_;
    uint64_t query_ = 0;
    std::map<std::string, Dir> tree_; // the applications directories and their subdirectories, by path
    std::map<std::string, ProgramDir> programDirs_; // directories looked in for programs, by path
    std::vector<DirectoryWatch::Change> changes_; // kept to reuse its buffer
};

} // namespace OrvexSystem
