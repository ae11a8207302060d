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
// Parsed entries are cached by file identity, size and times, so a query over
// thousands of installed entries costs one directory walk and a stat per file.
#pragma once

#include <cstdint>
#include <filesystem>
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
    // Searches `applicationDirs`, first ones first.
    explicit ApplicationRegistry(std::vector<std::filesystem::path> applicationDirs);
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

private:
    struct Entry {
        // File identity at the time of parsing: a change of any means re-parse.
        uint64_t device = 0, inode = 0, size = 0;
        int64_t mtimeNs = 0, ctimeNs = 0;
        bool isCopy = false; // a parsed, visible application entry
        std::vector<std::string> mimeTypes; // lower-case
        std::string program; // TryExec, else Exec's program; may be empty
        uint64_t walk = 0; // the last full walk that saw it
    };
    using Cache = std::unordered_map<std::string, Entry>;

    // The parsed entry at `path` whose identity is `stamp`, from the cache or
    // freshly parsed into it.
    const Entry& Lookup(const std::string& path, const Entry& stamp);
    void Walk(const std::string& dir, const std::string& idPrefix, int depth, const std::string& mimeType,
        std::vector<std::string>& handlers);
    void FindCopies(
        const std::filesystem::path& dir, std::string_view rest, int depth, std::vector<std::filesystem::path>& copies);
    bool ProgramExists(const std::string& program) const;

    std::vector<std::filesystem::path> dirs_;
    std::mutex mutex_;
    Cache cache_;
    uint64_t walks_ = 0;
};

} // namespace OrvexSystem
