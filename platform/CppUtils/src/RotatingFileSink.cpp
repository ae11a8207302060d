#include "RotatingFileSink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Orvex::Logger::Detail {

struct RotatingFileSink::Private { };

namespace {

// The length of [data, data + size) up to and including its last line feed; 0 when it has none.
std::size_t WholeLines(const char* data, std::size_t size)
{
    const void* last = ::memrchr(data, '\n', size);
    return last == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(last) - data) + 1;
}

// The length of the first line of [data, data + size), its line feed included.
std::size_t FirstLine(const char* data, std::size_t size)
{
    const void* end = std::memchr(data, '\n', size);
    return end == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Holds the rotation lock of a log file for one write-out.
class Locked {
public:
    explicit Locked(int fd)
        : fd_(fd)
        , held_(LockFile(fd, LOCK_EX))
    {
    }
    ~Locked()
    {
        if (held_)
            LockFile(fd_, LOCK_UN);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    bool Held() const { return held_; }

private:
    int fd_;
    bool held_;
};

} // namespace

std::shared_ptr<RotatingFileSink> RotatingFileSink::Open(
    const std::filesystem::path& path, std::uint64_t maxSize, unsigned maxFiles, std::string& why)
{
    const std::filesystem::path absolute = path.lexically_normal();
    if (!absolute.is_absolute() || !absolute.has_filename()) {
        why = path.string() + " does not name a file";
        return nullptr;
    }
    UniqueFd directory = OpenDirectory(absolute.parent_path(), true, why);
    if (!directory)
        return nullptr;
    const std::string lockName = LockFileName(absolute.filename().string());
    UniqueFd lock = OpenLockFile(directory.Get(), lockName, why);
    if (!lock) {
        why = "refusing the lock file " + (absolute.parent_path() / lockName).string() + ": " + why;
        return nullptr;
    }
    auto sink = std::make_shared<RotatingFileSink>(
        Private {}, absolute, std::move(directory), std::move(lock), maxSize, maxFiles);
    Locked locked(sink->lock_.Get());
    if (!locked.Held() || !sink->OpenLive(why)) {
        why = "refusing " + absolute.string() + ": " + (why.empty() ? ErrorText(errno) : why);
        return nullptr;
    }
    return sink;
}

RotatingFileSink::RotatingFileSink(const Private&, const std::filesystem::path& path, UniqueFd directory, UniqueFd lock,
    std::uint64_t maxSize, unsigned maxFiles)
    : path_(path.string())
    , directory_(std::move(directory))
    , lock_(std::move(lock))
    , name_(path.filename().string())
    , maxSize_(maxSize)
    , maxFiles_(maxFiles)
{
    // "x.log" rotates to "x.1.log"; "x" and ".x" to "x.1" and ".x.1".
    const std::size_t dot = name_.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name_.size()) {
        stem_ = name_;
    } else {
        stem_ = name_.substr(0, dot);
        extension_ = name_.substr(dot);
    }
}

RotatingFileSink::~RotatingFileSink()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (flusher_.joinable())
        flusher_.join();
    std::lock_guard lock(mutex_);
    WriteOut();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg)
{
    const bool wasEmpty = pending_.size() == 0;
    formatter_->format(msg, pending_);
    if (msg.level >= spdlog::level::info || pending_.size() >= GatherLimit)
        WriteOut();
    else if (wasEmpty)
        Gather();
}

void RotatingFileSink::flush_() { WriteOut(); }

// Under mutex_: has the flusher write the pending lines out soon.
void RotatingFileSink::Gather()
{
    if (!flusher_.joinable()) {
        try {
            flusher_ = std::thread([this] { Flusher(); });
        } catch (const std::system_error&) {
            WriteOut(); // no thread to wait for: write at once
            return;
        }
    }
    wake_.notify_one();
}

// Sleeps without a timeout while nothing is pending: an idle process is never woken.
void RotatingFileSink::Flusher()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || pending_.size() != 0; });
        if (stopping_)
            return;
        wake_.wait_for(lock, GatherTime, [this] { return stopping_ || pending_.size() == 0; });
        WriteOut();
    }
}

std::string RotatingFileSink::RotatedName(unsigned index) const
{
    return stem_ + "." + std::to_string(index) + extension_;
}

void RotatingFileSink::Report(const std::string& problem)
{
    // Once per problem, not once per line.
    if (problem == lastProblem_)
        return;
    lastProblem_ = problem;
    ReportToStandardError("logging: " + problem);
}

bool RotatingFileSink::OpenLive(std::string& why)
{
    UniqueFd file = OpenOwnFile(directory_.Get(), name_, O_WRONLY | O_APPEND | O_CREAT, FileMode, why);
    if (!file)
        return false;
    file_ = std::move(file);
    return true;
}

// Under the lock: after another process rotated, the live file is a new one.
// `ours` gets the state of the file this process then writes.
bool RotatingFileSink::FollowLive(struct stat& ours, std::string& why)
{
    struct stat live;
    if (file_ && ::fstat(file_.Get(), &ours) == 0
        && ::fstatat(directory_.Get(), name_.c_str(), &live, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(live, ours))
        return true;
    if (!OpenLive(why))
        return false;
    if (::fstat(file_.Get(), &ours) != 0) {
        why = ErrorText(errno);
        return false;
    }
    return true;
}

// Under the lock. Only regular files of ours are renamed, and the oldest is
// replaced only by the next one; nothing is ever truncated. Everything is
// checked before the first rename, so that a rotation that cannot complete
// moves nothing.
bool RotatingFileSink::Rotate(std::string& why)
{
    if (maxFiles_ == 1) {
        // A single file starts over as a new file rather than being truncated:
        // another process's descriptor never sees its file shrink.
        if (::unlinkat(directory_.Get(), name_.c_str(), 0) != 0) {
            why = ErrorText(errno);
            return false;
        }
        return OpenLive(why);
    }
    for (unsigned index = 0; index < maxFiles_; ++index) {
        const std::string name = index == 0 ? name_ : RotatedName(index);
        struct stat status;
        if (::fstatat(directory_.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            why = name + ": " + ErrorText(errno);
            return false;
        }
        const std::string problem = WhyNotOwnFile(status);
        if (!problem.empty()) {
            why = name + ": " + problem;
            return false;
        }
    }
    for (unsigned index = maxFiles_ - 1; index >= 1; --index) {
        const std::string from = index == 1 ? name_ : RotatedName(index - 1);
        const std::string to = RotatedName(index);
        if (::renameat(directory_.Get(), from.c_str(), directory_.Get(), to.c_str()) != 0 && errno != ENOENT) {
            why = "cannot rename " + from + " to " + to + ": " + ErrorText(errno);
            return false;
        }
    }
    return OpenLive(why);
}

// Under mutex_: the pending lines, each whole, to the live file, rotating as
// the size limit says. One write per run of lines that fits.
void RotatingFileSink::WriteOut()
{
    if (pending_.size() == 0)
        return;
    const char* data = pending_.data();
    std::size_t left = pending_.size();
    bool clean = true;

    Locked locked(lock_.Get());
    std::string why;
    struct stat status { };
    if (!locked.Held()) {
        Report("cannot lock " + path_ + ": " + ErrorText(errno));
        clean = false;
    } else if (!FollowLive(status, why)) {
        // The lines still go to the file this process had open: lost nowhere.
        Report("cannot reopen " + path_ + ": " + why);
        clean = false;
    }
    if (!clean && (!file_ || ::fstat(file_.Get(), &status) != 0))
        status.st_size = 0;
    std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
    // Rotation only under the lock, and only of the live file this process writes.
    bool rotationFailed = !clean;
    while (file_ && left > 0) {
        std::size_t chunk = left;
        if (size + left > maxSize_) {
            const std::uint64_t room = size < maxSize_ ? maxSize_ - size : 0;
            chunk = WholeLines(data, static_cast<std::size_t>(std::min<std::uint64_t>(room, left)));
            if (chunk == 0) {
                // Nothing more fits: rotate, unless the file is empty (a
                // line longer than the limit stands alone) or cannot be.
                if (size > 0 && !rotationFailed) {
                    if (Rotate(why)) {
                        size = 0;
                        continue;
                    }
                    Report("cannot rotate " + path_ + ": " + why + "; writing on past its size limit");
                    rotationFailed = true;
                    clean = false;
                }
                chunk = rotationFailed ? left : FirstLine(data, left);
            }
        }
        if (!WriteAll(file_.Get(), data, chunk)) {
            Report("cannot write " + path_ + ": " + ErrorText(errno));
            clean = false;
            break;
        }
        size += chunk;
        data += chunk;
        left -= chunk;
    }
    pending_.clear();
    if (clean)
        lastProblem_.clear();
}

} // namespace Orvex::Logger::Detail
