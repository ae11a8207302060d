// Where a session's ink lives: $XDG_DATA_HOME/orvex/ink/<pen>/<day>_page-<page>.inkml,
// each document replaced whole through a renamed temporary file, synced as a
// database would sync it, so that at every moment the file on disk is a
// complete InkML document holding every stroke saved so far.
#pragma once

#include "OrvexInk/Ink.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace OrvexInkRouter {

// The folder name for a pen's serial: letters, digits, '.', '_' and '-'
// only, no leading dot, at most 64 characters; a serial that had to change
// gets a hash of its original so that two serials never share a folder.
std::string PenFolderName(const std::string& serial);

// $XDG_DATA_HOME/orvex/ink, or ~/.local/share/orvex/ink.
std::filesystem::path DefaultInkRoot();

// A document file as its last saved text, kept to append to.
struct ShelvedDocument {
    std::filesystem::path path;
    std::string header;
    std::string traces;
    size_t saved = 0;   // bytes of `traces` on disk
    uint64_t lastUse = 0;
};

class InkShelf {
public:
    explicit InkShelf(std::filesystem::path root);

    const std::filesystem::path& Root() const { return root_; }

    // Makes every document under the root whole again: a document cut off
    // in a stroke keeps its complete strokes (the original bytes are kept
    // beside it as "<name>.damaged"); a newer temporary copy left by an
    // interrupted save replaces the document when it holds more. Returns a
    // line per document it changed.
    std::vector<std::string> Repair();

    // Adds a stroke to the document of (pen, page, day), in memory.
    void Add(const std::string& serial, uint64_t page, const std::string& day, const OrvexInk::Stroke& stroke);
    // Writes every document with strokes not yet on disk. Throws
    // std::system_error naming the file when one cannot be written.
    void Save();
    bool Dirty() const;

private:
    ShelvedDocument& Open(const std::string& serial, uint64_t page, const std::string& day);
    void Evict();

    std::filesystem::path root_;
    std::map<std::filesystem::path, ShelvedDocument> open_;
    uint64_t uses_ = 0;
};

// Writes `parts` to `path` through a temporary file in the same folder:
// written, fsync'd, renamed over `path`, then the folder fsync'd. Throws
// std::system_error naming the file.
void ReplaceFile(const std::filesystem::path& path, const std::vector<std::string_view>& parts);

// The longest whole document in `text` (a document cut off in a stroke
// loses that stroke), or nothing when not even its header is whole.
std::optional<std::string> Mend(const std::string& text);

} // namespace OrvexInkRouter
