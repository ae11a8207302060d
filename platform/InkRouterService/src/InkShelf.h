// Where a session's ink lives: $XDG_DATA_HOME/orvex/ink/<pen>/<day>_page-<page>.inkml,
// continued in <day>_page-<page>_part-<n>.inkml once a document holds what a
// reader reads. A document is created whole through a renamed temporary file;
// a save then writes only the new traces, over the end tag and followed by it,
// and syncs them, so a save costs what it adds whatever the page holds.
#pragma once

#include "OrvexInk/Ink.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace OrvexInkRouter {

// The folder name for a pen's serial: letters, digits, '.', '_' and '-'
// only, no leading dot, at most 64 characters; a serial that had to change
// gets a hash of its original so that two serials never share a folder.
std::string PenFolderName(const std::string& serial);

// $XDG_DATA_HOME/orvex/ink, or ~/.local/share/orvex/ink.
std::filesystem::path DefaultInkRoot();

// The file of part `part` (from 1) of a pen's page on a day, below the pen's folder.
std::string DocumentName(const std::string& day, uint64_t page, unsigned part);

// One page of one pen on one day as the shelf knows it: where its current
// part is, what that part holds on disk, and the traces not yet saved.
struct ShelvedDocument {
    std::string serial;
    uint64_t page = 0;
    std::string day;
    unsigned part = 1;
    std::filesystem::path path;
    std::string header;
    uint64_t size = 0; // bytes on disk, end tag included; 0 while the file is not written
    dev_t device = 0; // the file written, so that a file put in its place is never appended to
    ino_t inode = 0;
    size_t traces = 0; // on disk and unsaved
    size_t samples = 0;
    std::string unsaved; // trace text not yet on disk
    size_t unsavedTraces = 0;
    size_t unsavedSamples = 0;
    uint64_t lastUse = 0;
};

class InkShelf {
public:
    // A line for the log: a page that goes on in a next document.
    using Note = std::function<void(const std::string&)>;

    explicit InkShelf(std::filesystem::path root, Note note = {});

    const std::filesystem::path& Root() const { return root_; }

    // Makes every document under the root whole again: a document cut off
    // in a stroke keeps its complete strokes (the original bytes are kept
    // beside it as "<name>.damaged"); a newer temporary copy left by an
    // interrupted save replaces the document when it holds more. Returns a
    // line per document it changed.
    std::vector<std::string> Repair();

    // Adds a stroke to the document of (pen, page, day), in memory. A stroke
    // that would take the document past what a reader reads starts the
    // page's next document, after the current one is saved.
    void Add(const std::string& serial, uint64_t page, const std::string& day, const OrvexInk::Stroke& stroke);
    // Writes every document's unsaved strokes. Throws std::system_error
    // naming the file when one cannot be written; the file then holds what
    // it held before.
    void Save();
    bool Dirty() const;

private:
    ShelvedDocument& Open(const std::string& serial, uint64_t page, const std::string& day);
    // Points `document` at the page's last document when this shelf wrote it
    // and it has room, else at a new one after it.
    void Locate(ShelvedDocument& document);
    void Next(ShelvedDocument& document, const std::string& why);
    bool Fits(const ShelvedDocument& document, size_t text, size_t samples) const;
    void SaveOne(ShelvedDocument& document);
    bool Create(ShelvedDocument& document);
    bool Append(ShelvedDocument& document);
    void Evict();

    std::filesystem::path root_;
    Note note_;
    OrvexInk::Limits limits_;
    std::map<std::filesystem::path, ShelvedDocument> open_; // by the page's first document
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
