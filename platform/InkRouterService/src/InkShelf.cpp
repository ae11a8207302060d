/*
 * Keeps each document's strokes as InkML text in memory and puts them on disk by rewriting whole
 * files. Add finds or opens the document for a pen, page and day and appends the stroke's text;
 * Save then writes the documents whose traces have grown past their saved count. Repair works on
 * the files and knows nothing of open documents, so it belongs before the first Add. Mend and
 * StrokeCount judge a text by parsing it, and ReplaceFile does the writing for both Save and
 * Repair. The shelf takes no lock, so its calls must not overlap.
 */
#include "InkShelf.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace OrvexInkRouter {
namespace {

// Documents kept in memory to append to; the least recently used saved one
// goes when there are more.
constexpr size_t MaxOpenDocuments = 16;

[[noreturn]] void Fail(const std::string& what, const fs::path& path, int error)
{
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A stream need not set errno, so EIO stands in when it is zero.
    if (!in)
        Fail("cannot read", path, errno != 0 ? errno : EIO);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes a rename last: the new name is an entry in the folder, and syncing the file alone does not
// put that entry on disk.
void SyncFolder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        Fail("cannot open the folder", folder, errno);
    const int synced = ::fsync(fd);
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (synced != 0)
        Fail("cannot sync the folder", folder, error);
}

void MakeFolder(const fs::path& folder)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        Fail("cannot create", folder, ec.value());
    // Handwriting is private: the folders are the user's alone.
    ::chmod(folder.c_str(), 0700);
}

// The file ends with the document's end tag (what every save leaves).
bool LooksWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::streamoff size = in.tellg();
    // At most the last 64 bytes are read, which keeps the check cheap for long documents. An empty
    // file gives an empty tail and counts as not whole.
    const std::streamoff tail = std::min<std::streamoff>(size, 64);
    std::string end(static_cast<size_t>(tail), '\0');
    in.seekg(size - tail);
    in.read(end.data(), tail);
    while (!end.empty() && (end.back() == '\n' || end.back() == ' ' || end.back() == '\r' || end.back() == '\t'))
        end.pop_back();
    return end.size() >= 6 && end.compare(end.size() - 6, 6, "</ink>") == 0;
}

// Parses the whole text, so it doubles as the test for a readable document. Nothing means
// unreadable, while 0 is a readable document without strokes: test the optional, not the number.
std::optional<size_t> StrokeCount(const std::string& text)
{
    try {
        return OrvexInk::ReadMemory(text).strokes.size();
    } catch (const OrvexInk::ReadError&) {
        return std::nullopt;
    }
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// Serial "AB:1" becomes "AB_1" plus a dash and eight hex digits. That keeps it apart from a pen
// whose serial really is "AB_1", which is used as it stands.
std::string PenFolderName(const std::string& serial)
{
    std::string name;
    for (char c : serial) {
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'
            || c == '_' || c == '-';
        name += safe ? c : '_';
    }
    if (name.size() > 64)
        name.resize(64);
    if (name.empty() || name[0] == '.')
        name.insert(0, "pen");
    if (name != serial) {
        uint64_t hash = 14695981039346656037ull; // FNV-1a
        for (unsigned char c : serial)
            hash = (hash ^ c) * 1099511628211ull;
        char suffix[18];
        // Folds the 64-bit hash into 32 bits. It depends on the serial alone, so a pen finds the
        // same folder again in a later run.
        std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(hash ^ (hash >> 32)));
        name += suffix;
    }
    return name;
}

fs::path DefaultInkRoot()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    fs::path base;
    // A relative path is passed over, here and for HOME, so that the root does not depend on the
    // working directory.
    if (data != nullptr && data[0] == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home != nullptr && home[0] == '/' ? home : "/") / ".local" / "share";
    }
    return base / "orvex" / "ink";
}

void ReplaceFile(const fs::path& path, const std::vector<std::string_view>& parts)
{
    const fs::path temporary = path.string() + ".tmp";
    // The temporary sits beside its target because rename cannot cross file systems. O_TRUNC drops
    // what an interrupted save left, and O_NOFOLLOW makes the open fail when the name is a
    // symbolic link.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        Fail("cannot write", temporary, errno);
    // The error comes in as an argument, so errno is read before close and unlink can change it.
    auto fail = [&](const char* what, int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        Fail(what, path, error);
    };
    for (std::string_view part : parts) {
        while (!part.empty()) {
            // write may take less than it was given: if 4 of 10 bytes go out, the loop goes on
            // with the other 6.
            const ssize_t n = ::write(fd, part.data(), part.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail("cannot write", errno);
            part.remove_prefix(static_cast<size_t>(n));
        }
    }
    // The data must be on disk before the name points at it, and the name
    // before the save counts as done.
    if (::fdatasync(fd) != 0)
        fail("cannot sync", errno);
    // From here on the fail helper must not be used, as it would close the descriptor a second
    // time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        Fail("cannot write", path, error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        Fail("cannot rename onto", path, error);
    }
    // If this throws, the new file already has its name; Save then leaves the document marked
    // unsaved and writes it again next time.
    SyncFolder(path.parent_path());
}

std::optional<std::string> Mend(const std::string& text)
{
    // Tests that the text parses, not that it has strokes: a readable document with none comes
    // back unchanged.
    if (StrokeCount(text))
        return text;
    const size_t definitions = text.find("</definitions>");
    if (definitions == std::string::npos)
        return std::nullopt;
    const size_t lastTrace = text.rfind("</trace>");
    // With two closed traces and half of a third, the cut falls after the second. With no closed
    // trace behind the definitions it falls right after them, which leaves a document without
    // strokes.
    const size_t cut = lastTrace != std::string::npos && lastTrace > definitions
        ? lastTrace + std::strlen("</trace>")
        : definitions + std::strlen("</definitions>");
    std::string mended = text.substr(0, cut) + "\n" + OrvexInk::Footer();
    // Damage may also lie before the cut, so the result has to parse before it is handed out.
    if (!StrokeCount(mended))
        return std::nullopt;
    return mended;
}

InkShelf::InkShelf(fs::path root)
    : root_(std::move(root))
{
}

std::vector<std::string> InkShelf::Repair()
{
    std::vector<std::string> report;
    std::error_code ec;
    if (!fs::is_directory(root_, ec))
        return report;
    for (const fs::directory_entry& pen : fs::directory_iterator(root_, ec)) {
        if (!pen.is_directory(ec) || pen.is_symlink(ec))
            continue;
        // The names are collected first because the loop below creates and removes files in this
        // same folder.
        std::vector<fs::path> files;
        for (const fs::directory_entry& file : fs::directory_iterator(pen.path(), ec)) {
            if (file.is_regular_file(ec) && !file.is_symlink(ec))
                files.push_back(file.path());
        }
        // Leftover temporaries first: one may be newer than its document.
        std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
            return (a.extension() == ".tmp") > (b.extension() == ".tmp");
        });
        for (const fs::path& file : files) {
            try {
                const std::string name = file.string();
                if (EndsWith(name, ".inkml.tmp")) {
                    const fs::path document = name.substr(0, name.size() - 4);
                    const std::optional<std::string> newer = Mend(ReadAll(file));
                    size_t have = 0;
                    if (fs::exists(document, ec)) {
                        const std::optional<std::string> current = Mend(ReadAll(document));
                        have = current ? StrokeCount(*current).value_or(0) : SIZE_MAX;
                    }
                    // A tie keeps the document: 5 strokes against 4 replace it, 4 against 4 do
                    // not. Where no document exists, one stroke is enough.
                    if (newer && StrokeCount(*newer).value_or(0) > have) {
                        ReplaceFile(document, { *newer });
                        report.push_back("kept the newer copy of " + document.string());
                    }
                    fs::remove(file, ec);
                } else if (EndsWith(name, ".inkml") && !LooksWhole(file)) {
                    const std::string text = ReadAll(file);
                    const std::optional<std::string> mended = Mend(text);
                    if (!mended) {
                        report.push_back("cannot repair " + name + ": its header is not whole");
                        continue;
                    }
                    // Mend returns readable text as it was, so a file that merely failed the quick
                    // look at its tail is not rewritten.
                    if (*mended == text)
                        continue;
                    // The copy of the original comes first: if it cannot be written, the exception
                    // skips the replacement and the document stays as it was.
                    ReplaceFile(name + ".damaged", { text });
                    ReplaceFile(file, { *mended });
                    report.push_back("repaired " + name + " (" + std::to_string(StrokeCount(*mended).value_or(0))
                        + " strokes; the original is kept as " + file.filename().string() + ".damaged)");
                }
            } catch (const std::exception& e) {
                // Caught per file, so one that cannot be read or written does not keep the others
                // from being repaired.
                report.push_back(std::string("cannot repair: ") + e.what());
            }
        }
    }
    return report;
}

// Tries "<day>_page-7.inkml", then "<day>_page-7-2.inkml" and so on, until a name is open already,
// is free, or holds a document that can be continued. A new document has no file until the next
// Save.
ShelvedDocument& InkShelf::Open(const std::string& serial, uint64_t page, const std::string& day)
{
    const fs::path folder = root_ / PenFolderName(serial);
    const std::string stem = day + "_page-" + std::to_string(page);
    for (unsigned n = 1;; ++n) {
        const fs::path path = folder / (stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".inkml");
        if (auto it = open_.find(path); it != open_.end()) {
            it->second.lastUse = ++uses_;
            return it->second;
        }
        OrvexInk::Document document;
        document.page = page;
        document.pen = serial;
        ShelvedDocument shelved { path, OrvexInk::WriteHeader(document), {}, 0, ++uses_ };
        std::error_code ec;
        if (fs::exists(path, ec)) {
            // Append only to a document this shelf wrote (it reads back to
            // the same bytes); anything else there is left alone.
            std::optional<OrvexInk::Document> existing;
            try {
                const std::string text = ReadAll(path);
                OrvexInk::Document read = OrvexInk::ReadMemory(text);
                std::string traces;
                for (const OrvexInk::Stroke& stroke : read.strokes)
                    traces += OrvexInk::WriteTrace(stroke);
                // Save rewrites the file from header, traces and footer, so anything these do not
                // reproduce would be lost. Only an exact match is taken over; otherwise the loop
                // moves on to the next number.
                if (shelved.header + traces + OrvexInk::Footer() == text) {
                    shelved.traces = std::move(traces);
                    shelved.saved = shelved.traces.size();
                    existing = std::move(read);
                }
            } catch (const std::exception&) {
            }
            if (!existing)
                continue;
        } else {
            MakeFolder(folder);
        }
        // Must run before the insertion: the new document has nothing unsaved yet, so it could
        // itself be dropped if the others were all unsaved, and the returned reference would
        // dangle.
        Evict();
        return open_.emplace(path, std::move(shelved)).first->second;
    }
}

// Unsaved documents are passed over, because memory holds the only copy of their latest strokes.
// When all are unsaved the map grows past its limit. A dropped document is read back from disk by
// Open when needed.
void InkShelf::Evict()
{
    while (open_.size() >= MaxOpenDocuments) {
        auto oldest = open_.end();
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if (it->second.saved == it->second.traces.size()
                && (oldest == open_.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;
        }
        if (oldest == open_.end())
            return;
        open_.erase(oldest);
    }
}

void InkShelf::Add(const std::string& serial, uint64_t page, const std::string& day, const OrvexInk::Stroke& stroke)
{
    Open(serial, page, day).traces += OrvexInk::WriteTrace(stroke);
}

bool InkShelf::Dirty() const
{
    for (const auto& [path, document] : open_) {
        if (document.saved != document.traces.size())
            return true;
    }
    return false;
}

// A document counts as saved once ReplaceFile has returned. If one throws, it and the unsaved ones
// after it stay dirty, so a later call tries them again.
void InkShelf::Save()
{
    for (auto& [path, document] : open_) {
        if (document.saved == document.traces.size())
            continue;
        ReplaceFile(path, { document.header, document.traces, OrvexInk::Footer() });
        document.saved = document.traces.size();
    }
}

} // namespace OrvexInkRouter
