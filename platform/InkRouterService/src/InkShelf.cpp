/*
 * Strokes become trace text in documents on disk, kept per pen, day and page in numbered parts.
 * Add only gathers text in an open document, unless that document is full; Save writes the
 * gathered text, through Create while the document has no file and through Append afterwards. The
 * size, device and inode noted after each write tell whether the file is still the one last
 * written; if it is not, SaveOne has Locate look at the folder again. Repair works on the files
 * alone, mending what an interrupted run left. Nothing here takes a lock, so calls on one shelf
 * must not overlap.
 */
#include "InkShelf.h"

#include "StrokeAssembler.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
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

// The error comes in as a value because the cleanup calls made before a throw may overwrite errno.
[[noreturn]] void Fail(const std::string& what, const fs::path& path, int error)
{
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Fail("cannot read", path, errno != 0 ? errno : EIO);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A new or changed name in a folder lasts through a power cut only once the folder itself is
// synced, so this follows each rename or link.
void SyncFolder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        Fail("cannot open the folder", folder, errno);
    const int synced = ::fsync(fd);
    // Taken before close, which may set errno itself.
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
    // Opened at the end, so that tellg gives the size. Only the last 64 bytes are read, which
    // spares Repair from parsing every document; a 20-byte file is read whole.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::streamoff size = in.tellg();
    const std::streamoff tail = std::min<std::streamoff>(size, 64);
    std::string end(static_cast<size_t>(tail), '\0');
    in.seekg(size - tail);
    in.read(end.data(), tail);
    while (!end.empty() && (end.back() == '\n' || end.back() == ' ' || end.back() == '\r' || end.back() == '\t'))
        end.pop_back();
    return end.size() >= 6 && end.compare(end.size() - 6, 6, "</ink>") == 0;
}

// Nothing means that the text cannot be read as ink, which differs from 0, a readable document
// without strokes.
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

// What a document this shelf wrote holds on disk.
struct OnDisk {
    uint64_t size = 0;
    // Together with the size, this is what Append compares to notice that another file has taken
    // the name.
    dev_t device = 0;
    ino_t inode = 0;
    size_t traces = 0;
    size_t samples = 0;
};

// The samples of one trace line exactly as WriteTrace writes it, or nothing.
std::optional<size_t> TraceSamples(std::string_view line)
{
    // The start tags come from WriteTrace itself, so this check follows the writer when it
    // changes. It relies on an empty stroke being written as its start tag followed directly by
    // the end below.
    static const std::string plain = OrvexInk::WriteTrace({});
    static const std::string erasing = OrvexInk::WriteTrace({ {}, true, {} });
    static const std::string_view end = "</trace>\n";
    const std::string_view plainStart = std::string_view(plain).substr(0, plain.size() - end.size());
    const std::string_view erasingStart = std::string_view(erasing).substr(0, erasing.size() - end.size());
    if (line.starts_with(plainStart))
        line.remove_prefix(plainStart.size());
    else if (line.starts_with(erasingStart))
        line.remove_prefix(erasingStart.size());
    else
        return std::nullopt;
    if (!line.ends_with(end))
        return std::nullopt;
    line.remove_suffix(end.size());
    // Takes 1 to 20 digits off the front of the line, after a minus where one is allowed: "-12 7"
    // leaves " 7". A lone minus or a longer run of digits is refused.
    auto number = [&line](bool sign) {
        size_t i = sign && !line.empty() && line[0] == '-' ? 1 : 0;
        const size_t first = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9')
            ++i;
        if (i == first || i - first > 20)
            return false;
        line.remove_prefix(i);
        return true;
    };
    auto take = [&line](char c) {
        if (line.empty() || line[0] != c)
            return false;
        line.remove_prefix(1);
        return true;
    };
    auto flag = [&line] {
        if (line.empty() || (line[0] != 'T' && line[0] != 'F'))
            return false;
        line.remove_prefix(1);
        return true;
    };
    size_t samples = 0;
    while (!line.empty()) {
        // Samples are parted by a comma and one space. In "1 2 3 0 0 9 T F, 4 5 6 0 0 10 T F" the
        // separator is asked for from the second sample on; one at the very end fails, since no
        // number follows it.
        if (samples != 0 && !(take(',') && take(' ')))
            return std::nullopt;
        // X Y F OTx OTy T B1 B2
        for (int field = 0; field < 6; ++field) {
            // The first five numbers may be negative, the sixth may not, and each is followed by a
            // space.
            if (!number(field < 5) || !take(' '))
                return std::nullopt;
        }
        if (!flag() || !take(' ') || !flag())
            return std::nullopt;
        ++samples;
    }
    // A trace without points gives 0, which is valid and not the same as nothing.
    return samples;
}

// What `path` holds when it is exactly `header`, trace lines as this shelf
// writes them and the end tag: a document this shelf can append to. A file
// larger than a reader reads is not looked into (it has no room left).
std::optional<OnDisk> Inspect(const fs::path& path, const std::string& header, uint64_t maxBytes)
{
    // With O_NOFOLLOW a symbolic link in the document's place fails to open, so it counts as a
    // document not to append to.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    OnDisk disk { static_cast<uint64_t>(st.st_size), st.st_dev, st.st_ino, 0, 0 };
    // The counts stay 0, but the size alone makes Fits refuse, so the next Add moves on to a new
    // part.
    if (disk.size > maxBytes) {
        ::close(fd);
        return disk;
    }
    // From here the stream owns the descriptor and fclose closes it; only a failed fdopen leaves
    // it to be closed by hand.
    FILE* in = ::fdopen(fd, "r");
    if (in == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    std::string start(header.size(), '\0');
    // The header must match byte for byte. A file shorter than the header fails here too.
    bool ours = std::fread(start.data(), 1, start.size(), in) == start.size() && start == header;
    char* line = nullptr;
    size_t capacity = 0;
    bool ended = false;
    while (ours) {
        const ssize_t length = ::getline(&line, &capacity, in);
        if (length <= 0)
            break;
        const std::string_view text(line, static_cast<size_t>(length));
        // The end tag counts only as the last thing in the file: one more byte after it and the
        // document is refused. A file cut off earlier leaves the loop with ended still false.
        if (text == OrvexInk::Footer()) {
            ended = std::fgetc(in) == EOF && !std::ferror(in);
            break;
        }
        const std::optional<size_t> samples = TraceSamples(text);
        ours = samples.has_value();
        if (ours) {
            ++disk.traces;
            disk.samples += *samples;
        }
    }
    ours = ours && ended && !std::ferror(in);
    // getline allocates this buffer and reuses it from line to line, so it is freed once,
    // whichever way the loop ended.
    std::free(line);
    std::fclose(in);
    if (!ours)
        return std::nullopt;
    return disk;
}

} // namespace

// Turns a serial into one folder name that cannot leave the root: slashes become underscores, and
// a leading dot gets "pen" in front, so ".." becomes "pen.." plus a suffix. The longest result is
// 64 + 3 + 9 = 76 characters. Folders already on disk carry these names, so a change to the scheme
// would make Locate miss their documents.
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
    // A changed name gets a hash of the whole serial, because different serials can end up alike:
    // "a/b" and "a:b" both become "a_b". A serial that needed no change keeps its plain name.
    if (name != serial) {
        uint64_t hash = 14695981039346656037ull; // FNV-1a
        // Read as unsigned char, so that bytes above 127 hash the same whether or not char is
        // signed.
        for (unsigned char c : serial)
            hash = (hash ^ c) * 1099511628211ull;
        // Room enough for the dash, eight hex digits and the final null.
        char suffix[18];
        std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(hash ^ (hash >> 32)));
        name += suffix;
    }
    return name;
}

// Only absolute paths are taken from the environment; a relative XDG_DATA_HOME is passed over.
// With no usable HOME either, the result is /.local/share/orvex/ink.
fs::path DefaultInkRoot()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    fs::path base;
    if (data != nullptr && data[0] == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home != nullptr && home[0] == '/' ? home : "/") / ".local" / "share";
    }
    return base / "orvex" / "ink";
}

// Writes the parts one after the other to a temporary file beside the target and renames it over
// the target, so the name leads to the old content or the new, not to a half-written mix. The
// temporary is in the same folder because a rename cannot cross file systems.
void ReplaceFile(const fs::path& path, const std::vector<std::string_view>& parts)
{
    const fs::path temporary = path.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        Fail("cannot write", temporary, errno);
    // This does not return: it throws after cleaning up. The write loop relies on that, since a
    // negative count must not reach remove_prefix.
    auto fail = [&](const char* what, int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        Fail(what, path, error);
    };
    for (std::string_view part : parts) {
        // A write may take less than it was given: of 100 bytes with 60 written, the loop goes on
        // with the remaining 40.
        while (!part.empty()) {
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
    // fail is not used here, as it would close the descriptor a second time.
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
    SyncFolder(path.parent_path());
}

// Gives readable text back unchanged. Otherwise it cuts after the last complete trace and adds the
// end tag: with one whole trace and half of a second, the first is kept and the half is dropped.
// Without a whole trace the cut comes right after the definitions. Nothing is returned when the
// definitions are not complete or the cut text still cannot be read.
std::optional<std::string> Mend(const std::string& text)
{
    if (StrokeCount(text))
        return text;
    const size_t definitions = text.find("</definitions>");
    if (definitions == std::string::npos)
        return std::nullopt;
    const size_t lastTrace = text.rfind("</trace>");
    const size_t cut = lastTrace != std::string::npos && lastTrace > definitions
        ? lastTrace + std::strlen("</trace>")
        : definitions + std::strlen("</definitions>");
    std::string mended = text.substr(0, cut) + "\n" + OrvexInk::Footer();
    if (!StrokeCount(mended))
        return std::nullopt;
    return mended;
}

InkShelf::InkShelf(fs::path root, Note note)
    : root_(std::move(root))
    , note_(std::move(note))
{
}

// Returns one line for the log per file repaired, replaced or given up on. Errors are caught file
// by file, so one bad document does not keep the others from being mended. A root that does not
// exist yet is no error.
std::vector<std::string> InkShelf::Repair()
{
    std::vector<std::string> report;
    std::error_code ec;
    if (!fs::is_directory(root_, ec))
        return report;
    for (const fs::directory_entry& pen : fs::directory_iterator(root_, ec)) {
        if (!pen.is_directory(ec) || pen.is_symlink(ec))
            continue;
        // The paths are gathered before any work, because the repairs create, rename and remove
        // files in the very folder being listed.
        std::vector<fs::path> files;
        for (const fs::directory_entry& file : fs::directory_iterator(pen.path(), ec)) {
            if (file.is_regular_file(ec) && !file.is_symlink(ec))
                files.push_back(file.path());
        }
        // Leftover temporaries first: one may be newer than its document.
        std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return (a.extension() == ".tmp") > (b.extension() == ".tmp"); });
        for (const fs::path& file : files) {
            try {
                const std::string name = file.string();
                if (EndsWith(name, ".inkml.tmp")) {
                    const fs::path document = name.substr(0, name.size() - 4);
                    const std::optional<std::string> newer = Mend(ReadAll(file));
                    // The strokes a leftover temporary has to beat. With 5 strokes it replaces a
                    // document of 4, but not one of 5. No document counts as 0, and one that
                    // cannot be mended counts as SIZE_MAX, so it is left as it is.
                    size_t have = 0;
                    if (fs::exists(document, ec)) {
                        const std::optional<std::string> current = Mend(ReadAll(document));
                        have = current ? StrokeCount(*current).value_or(0) : SIZE_MAX;
                    }
                    if (newer && StrokeCount(*newer).value_or(0) > have) {
                        ReplaceFile(document, { *newer });
                        report.push_back("kept the newer copy of " + document.string());
                    }
                    // ReplaceFile uses this same name for its own temporary and has renamed it
                    // away, so after a replacement there is nothing left to remove. In the other
                    // cases the temporary is dropped here.
                    fs::remove(file, ec);
                } else if (EndsWith(name, ".inkml") && !LooksWhole(file)) {
                    const std::string text = ReadAll(file);
                    const std::optional<std::string> mended = Mend(text);
                    if (!mended) {
                        report.push_back("cannot repair " + name + ": its header is not whole");
                        continue;
                    }
                    // The text can be read although it does not end in the plain end tag, so the
                    // file stays untouched.
                    if (*mended == text)
                        continue;
                    // The damaged text is safely on disk under its own name before the document is
                    // replaced. That name ends in neither suffix looked for above, so a later
                    // Repair passes it by.
                    ReplaceFile(name + ".damaged", { text });
                    ReplaceFile(file, { *mended });
                    report.push_back("repaired " + name + " (" + std::to_string(StrokeCount(*mended).value_or(0))
                        + " strokes; the original is kept as " + file.filename().string() + ".damaged)");
                }
            } catch (const std::exception& e) {
                report.push_back(std::string("cannot repair: ") + e.what());
            }
        }
    }
    return report;
}

// Part 1 carries no number: page 7 gives the day followed by "_page-7.inkml", and its second part
// the day followed by "_page-7_part-2.inkml". Locate finds documents by these names, so they must
// stay stable.
std::string DocumentName(const std::string& day, uint64_t page, unsigned part)
{
    std::string name = day + "_page-" + std::to_string(page);
    if (part > 1)
        name += "_part-" + std::to_string(part);
    return name + ".inkml";
}

// Finds the page's open document or takes it up from disk. The key is the path of part 1 even when
// a later part is being written, so a page has one entry. The reference holds only until the next
// Open, which may evict the entry.
ShelvedDocument& InkShelf::Open(const std::string& serial, uint64_t page, const std::string& day)
{
    const fs::path key = root_ / PenFolderName(serial) / DocumentName(day, page, 1);
    if (auto it = open_.find(key); it != open_.end()) {
        it->second.lastUse = ++uses_;
        return it->second;
    }
    ShelvedDocument document;
    document.serial = serial;
    document.page = page;
    document.day = day;
    OrvexInk::Document head;
    head.page = page;
    head.pen = serial;
    // This text both starts a new document and is what Inspect demands of an existing one. If the
    // header's form changes, documents written earlier are no longer appended to and their pages
    // go on in a new part.
    document.header = OrvexInk::WriteHeader(head);
    Locate(document);
    // Done before the new entry goes in: with nothing unsaved yet, it could itself be chosen for
    // eviction.
    Evict();
    document.lastUse = ++uses_;
    return open_.emplace(key, std::move(document)).first->second;
}

// Sets the part, the path and what the file holds, all from the disk. The unsaved text and its
// counts are not touched, so a caller with unsaved traces has to add them to the totals again.
void InkShelf::Locate(ShelvedDocument& document)
{
    const fs::path folder = root_ / PenFolderName(document.serial);
    // The page's documents are numbered on from 1; the last is the one written.
    unsigned last = 0;
    // Stops at the first name that is free: with parts 1, 2 and 4 present, last is 2. lstat makes
    // a dangling link count as a name in use.
    for (unsigned n = 1;; ++n) {
        struct stat st { };
        if (::lstat((folder / DocumentName(document.day, document.page, n)).c_str(), &st) != 0)
            break;
        last = n;
    }
    document.size = 0;
    document.device = 0;
    document.inode = 0;
    document.traces = 0;
    document.samples = 0;
    // No file yet. The size left at 0 is what makes SaveOne call Create, which gives the file its
    // name.
    if (last == 0) {
        MakeFolder(folder);
        document.part = 1;
        document.path = folder / DocumentName(document.day, document.page, 1);
        return;
    }
    document.part = last;
    document.path = folder / DocumentName(document.day, document.page, last);
    // Append only to a document this shelf wrote; anything else there is
    // left alone.
    const std::optional<OnDisk> disk = Inspect(document.path, document.header, limits_.maxBytes);
    if (!disk) {
        Next(document, "is not a document the ink router wrote");
        return;
    }
    document.size = disk->size;
    document.device = disk->device;
    document.inode = disk->inode;
    document.traces = disk->traces;
    document.samples = disk->samples;
}

// Moves the document on to the following part in memory only; the file comes with the next save.
// The totals start at 0 again, so any unsaved text must be saved or set aside before the call.
void InkShelf::Next(ShelvedDocument& document, const std::string& why)
{
    const fs::path was = document.path;
    ++document.part;
    document.path = was.parent_path() / DocumentName(document.day, document.page, document.part);
    document.size = 0;
    document.device = 0;
    document.inode = 0;
    document.traces = 0;
    document.samples = 0;
    if (note_)
        note_(was.string() + " " + why + "; the page goes on in " + document.path.filename().string());
}

bool InkShelf::Fits(const ShelvedDocument& document, size_t text, size_t samples) const
{
    // A size of 0 means no file, so the header and end tag are still to be counted; a real size
    // already includes them. The unsaved text is added because size covers only the disk, while
    // the totals of traces and samples already run ahead of it. With 1000 bytes on disk, 200
    // unsaved and 50 new, 1250 must be within the limit.
    const uint64_t size = document.size != 0 ? document.size : document.header.size() + OrvexInk::Footer().size();
    return size + document.unsaved.size() + text <= limits_.maxBytes && document.traces + 1 <= limits_.maxTraces
        && document.samples + samples <= limits_.maxSamples;
}

// Puts the stroke into memory; it is on disk only after a Save. The disk is written here only when
// the document has no room left.
void InkShelf::Add(const std::string& serial, uint64_t page, const std::string& day, const OrvexInk::Stroke& stroke)
{
    const std::vector<pen_sample_t>& all = stroke.samples;
    if (all.size() > MaxStrokeSamples) {
        // As the assembler does: each piece starts where the one before ended.
        for (size_t from = 0; from + 1 < all.size(); from += MaxStrokeSamples - 1) {
            // If the limit were 4, a stroke of 10 samples would give samples 0 to 3, 3 to 6 and 6
            // to 9. The loop then stops at 9, so no piece holds just the shared last sample. No
            // piece exceeds the limit, so the inner Add does not split again.
            const size_t to = std::min(all.size(), from + MaxStrokeSamples);
            Add(serial, page, day, OrvexInk::Stroke { { all.begin() + from, all.begin() + to }, stroke.eraser, {} });
        }
        return;
    }
    ShelvedDocument& document = Open(serial, page, day);
    std::string trace = OrvexInk::WriteTrace(stroke);
    // A document that holds anything stops where a reader would stop.
    if (!Fits(document, trace.size(), all.size()) && (document.size != 0 || !document.unsaved.empty())) {
        // Saved first, because Next changes the path and clears the totals. A document that holds
        // nothing skips this and takes the trace whatever its size, as a further part would offer
        // no more room.
        SaveOne(document);
        Next(document, "is full");
    }
    document.unsaved += trace;
    // Counted twice on purpose: the totals serve Fits, and the unsaved counts let SaveOne rebuild
    // the totals after Locate has set them back to what the disk holds.
    document.traces += 1;
    document.samples += all.size();
    document.unsavedTraces += 1;
    document.unsavedSamples += all.size();
}

bool InkShelf::Dirty() const
{
    for (const auto& [key, document] : open_) {
        if (!document.unsaved.empty())
            return true;
    }
    return false;
}

// A failed save throws and ends the loop; the documents not yet reached keep their unsaved text.
void InkShelf::Save()
{
    for (auto& [key, document] : open_)
        SaveOne(document);
}

void InkShelf::SaveOne(ShelvedDocument& document)
{
    // Create and Append return false when the file is not the expected one, which is worth another
    // try, and throw on real errors. After nine tries the save fails.
    for (unsigned attempt = 0; !document.unsaved.empty(); ++attempt) {
        if (document.size == 0 ? Create(document) : Append(document)) {
            document.unsaved.clear();
            document.unsaved.shrink_to_fit(); // a long day keeps no batch's room
            document.unsavedTraces = 0;
            document.unsavedSamples = 0;
            return;
        }
        if (attempt == 8)
            Fail("cannot find a free name for the page in", document.path.parent_path(), EEXIST);
        // The file is not the one this shelf left (removed, replaced, or a
        // new part's name taken): find the page's place again, as at a
        // start, with the unsaved traces still to go.
        std::string unsaved = std::move(document.unsaved);
        // The text is set aside so that Fits counts it once, as its argument, and so that Next
        // starts from an empty document. A moved-from string has no certain content, hence the
        // clear.
        document.unsaved.clear();
        Locate(document);
        if (!Fits(document, unsaved.size(), document.unsavedSamples) && document.size != 0)
            Next(document, "is full");
        document.unsaved = std::move(unsaved);
        // With 5 traces found on disk and 2 unsaved, the total is 7 again; after Next it is 2.
        document.traces += document.unsavedTraces;
        document.samples += document.unsavedSamples;
    }
}

// A new document: written whole to a temporary file, synced, and given its
// name only when no file has it.
bool InkShelf::Create(ShelvedDocument& document)
{
    const fs::path& path = document.path;
    // A run that ends before the file gets its name leaves this temporary behind, and Repair looks
    // for exactly this ending.
    const fs::path temporary = path.string() + ".tmp";
    const std::string& footer = OrvexInk::Footer();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        Fail("cannot write", temporary, errno);
    auto fail = [&](const char* what, int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        Fail(what, path, error);
    };
    for (std::string_view part :
        { std::string_view(document.header), std::string_view(document.unsaved), std::string_view(footer) }) {
        while (!part.empty()) {
            const ssize_t n = ::write(fd, part.data(), part.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail("cannot write", errno);
            part.remove_prefix(static_cast<size_t>(n));
        }
    }
    if (::fdatasync(fd) != 0)
        fail("cannot sync", errno);
    // Read from the temporary while it is open: a rename or link keeps the device and inode, so
    // they will also be those of the finished document.
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        fail("cannot write", errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        Fail("cannot write", path, error);
    }
    int named = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (named != 0 && errno == EINVAL) { // a file system without it
        // link also refuses a name that exists, so here too no file is overwritten. The file then
        // has two names, and the temporary one is removed.
        named = ::link(temporary.c_str(), path.c_str());
        if (named == 0)
            ::unlink(temporary.c_str());
    }
    if (named != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        // Somebody else has the name; false makes SaveOne look for the page's place again.
        if (error == EEXIST)
            return false;
        Fail("cannot rename onto", path, error);
    }
    SyncFolder(path.parent_path());
    document.size = static_cast<uint64_t>(st.st_size);
    document.device = st.st_dev;
    document.inode = st.st_ino;
    return true;
}

// The unsaved traces written over the end tag and followed by it, then
// synced. A failed write puts the end tag back and the file's length with
// it, so the document holds what it held before.
bool InkShelf::Append(ShelvedDocument& document)
{
    const fs::path& path = document.path;
    const std::string& footer = OrvexInk::Footer();
    // Opened for reading too, since the end tag is read back before it is overwritten.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // The document was removed, or a symbolic link stands in its place (ELOOP comes from
        // O_NOFOLLOW). Both send SaveOne back to Locate.
        if (errno == ENOENT || errno == ELOOP)
            return false;
        Fail("cannot write", path, errno);
    }
    struct stat st { };
    std::string tail(footer.size(), '\0');
    // The file must still be the one last written, with the same identity and length and the end
    // tag in its last bytes, because those bytes are about to be overwritten without reading the
    // rest.
    const bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == document.device
        && st.st_ino == document.inode && static_cast<uint64_t>(st.st_size) == document.size
        && document.size >= footer.size()
        && ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(document.size - footer.size()))
            == static_cast<ssize_t>(tail.size())
        && tail == footer;
    if (!same) {
        ::close(fd);
        return false;
    }
    // With 1000 bytes on disk, a 7-byte end tag and 200 unsaved bytes, writing starts at 993 and
    // ends at 1200: the file grows by just the unsaved text.
    const off_t at = static_cast<off_t>(document.size - footer.size());
    const off_t grown = at + static_cast<off_t>(document.unsaved.size() + footer.size());
    // written is false only before the first pwrite, when there is nothing to undo. The results of
    // the undo calls are dropped so that the error thrown is the one that stopped the save.
    auto fail = [&](const char* what, int error, bool written) {
        if (written) {
            // Back to what it was: the end tag in its place, the length cut.
            (void)!::pwrite(fd, footer.data(), footer.size(), at);
            (void)!::ftruncate(fd, static_cast<off_t>(document.size));
            (void)!::fdatasync(fd);
        }
        ::close(fd);
        Fail(what, path, error);
    };
    // The room first, where the file system can give it: a full disk then
    // fails the save before the file is touched.
    if (::fallocate(
            fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(document.size), grown - static_cast<off_t>(document.size))
            != 0
        && errno != EOPNOTSUPP && errno != ENOSYS)
        fail("cannot write", errno, false);
    std::string_view parts[] = { document.unsaved, footer };
    off_t offset = at;
    for (std::string_view& part : parts) {
        while (!part.empty()) {
            const ssize_t n = ::pwrite(fd, part.data(), part.size(), offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail("cannot write", errno, true);
            // Without this a write that makes no progress would repeat forever.
            if (n == 0)
                fail("cannot write", EIO, true);
            part.remove_prefix(static_cast<size_t>(n));
            offset += n;
        }
    }
    if (::fdatasync(fd) != 0)
        fail("cannot sync", errno, true);
    if (::close(fd) != 0)
        Fail("cannot write", path, errno);
    // Written in place, the file keeps its device and inode, so only the size moves on.
    document.size = static_cast<uint64_t>(grown);
    return true;
}

void InkShelf::Evict()
{
    while (open_.size() >= MaxOpenDocuments) {
        auto oldest = open_.end();
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            // Documents with unsaved text are passed over, since dropping one would lose strokes.
            // A dropped document is read in again by Locate when its page comes back.
            if (it->second.unsaved.empty() && (oldest == open_.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;
        }
        // Every open document has unsaved text, so the shelf goes over its limit until a save lets
        // some go.
        if (oldest == open_.end())
            return;
        open_.erase(oldest);
    }
}

} // namespace OrvexInkRouter
