// The kernel's styluses as pens of the roster: the machine's, in memory only
// for as long as their devices exist, their streaming switch remembered by
// serial in a small file of its own (never a pen in the store), their
// samples fed to the hub from inside the daemon.
#include "PenRoster.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "PenSamples.h"
#include "Orvex/Logger.h"
#include "RosterCommon.h"

namespace OrvexTOV {

using Roster::LogContext;
using Roster::Quoted;
using Wire::Status;

namespace {

// The type the library names "Kernel Stylus" (PenLibraryPenTypeToString).
constexpr uint32_t KernelPenType = 4;

} // namespace

void PenRoster::SetKernelStreamingSwitch(std::function<void(const std::string&, bool)> streamingSwitch)
{
    std::lock_guard lock(mutex_);
    kernelSwitch_ = std::move(streamingSwitch);
}

std::vector<std::string> PenRoster::KernelStreamingSerials()
{
    std::lock_guard lock(mutex_);
    return { kernelStreaming_.begin(), kernelStreaming_.end() };
}

void PenRoster::KernelPenArrived(const KernelPen& kernelPen)
{
    std::lock_guard lock(mutex_);
    if (kernelBySerial_.count(kernelPen.serial) != 0)
        return; // the watcher keeps serials apart; a second arrival changes nothing
    PenRecord pen;
    pen.id = nextKernelId_++;
    pen.kernel = true;
    pen.owner = 0; // the machine's
    pen.serial = kernelPen.serial;
    pen.penId = kernelPen.serial;
    pen.name = kernelPen.name;
    pen.address = kernelPen.address;
    pen.vid = kernelPen.vid;
    pen.pid = kernelPen.pid;
    pen.penType = KernelPenType;
    (kernelPen.bluetooth ? pen.bluetooth : pen.usb) = true;
    pen.charging = kernelPen.charging;
    pen.streaming = kernelStreaming_.count(kernelPen.serial) != 0;
    if (bySerial_.count(pen.serial) != 0)
        Orvex::Logger::Log(LogContext, 2, "The kernel pen '%s' has the serial of an emulated pen; both are listed.",
            pen.serial.c_str());
    const uint32_t id = pen.id;
    kernelBySerial_[pen.serial] = id;
    const PenRecord& kept = pens_.emplace(id, std::move(pen)).first->second;
    UpdateStream(kept);
    Orvex::Logger::Log(LogContext, 3, "Kernel pen '%s' available.", kept.serial.c_str());
    Broadcast(Wire::Event::PenAvailable, id);
}

void PenRoster::KernelPenLeft(const std::string& serial)
{
    std::lock_guard lock(mutex_);
    const auto it = kernelBySerial_.find(serial);
    if (it == kernelBySerial_.end())
        return;
    const uint32_t id = it->second;
    kernelBySerial_.erase(it);
    streams_.Close(id);
    pens_.erase(id);
    ForgetBlocks(id);
    Orvex::Logger::Log(LogContext, 3, "Kernel pen '%s' unavailable.", serial.c_str());
    PenLeft(id, Wire::PenGone::Detached, true);
}

void PenRoster::KernelSamples(const std::string& serial, const pen_sample_t* samples, size_t count)
{
    uint32_t id;
    {
        std::lock_guard lock(mutex_);
        const auto it = kernelBySerial_.find(serial);
        if (it == kernelBySerial_.end())
            return;
        id = it->second;
    }
    // In batches the hub takes, as a client's would be.
    while (count > 0) {
        const uint32_t part = static_cast<uint32_t>(std::min<size_t>(count, Wire::MaxSamplesPerBatch));
        std::string fault;
        if (streams_.Feed(id, samples, part, fault) == StreamHub::Fed::Faulty)
            Orvex::Logger::Log(LogContext, 1, "Samples of kernel pen '%s' refused: %s.", serial.c_str(), fault.c_str());
        samples += part;
        count -= part;
    }
}

PenRoster::Result PenRoster::SetKernelStreaming(uid_t caller, uint32_t penId, const std::string& serial, bool on)
{
    // Called in the ledger's turn, so switches are remembered one at a time and in order.
    std::set<std::string> serials;
    {
        std::lock_guard lock(mutex_);
        serials = kernelStreaming_;
    }
    if (on)
        serials.insert(serial);
    else
        serials.erase(serial);
    std::string error;
    if (!SaveKernelStreaming(serials, error)) {
        Log(caller, 1, "Failed to remember the streaming of kernel pen '%s': %s.", serial.c_str(), error.c_str());
        return Result::Fail(Status::Failure, error);
    }
    std::lock_guard lock(mutex_);
    kernelStreaming_ = std::move(serials);
    if (kernelSwitch_)
        kernelSwitch_(serial, on);
    const auto it = pens_.find(penId);
    if (it != pens_.end()) { // it may have left meanwhile: the switch holds for its return
        it->second.streaming = on;
        UpdateStream(it->second);
    }
    return Result::Ok();
}

bool PenRoster::LoadKernelStreaming(std::string& error)
{
    std::set<std::string> serials;
    const auto& path = settings_.kernelStreamingPath;
    if (!path.empty()) {
        std::ifstream in(path);
        if (!in.is_open()) {
            std::error_code missing;
            if (std::filesystem::exists(path, missing) || missing) {
                error = "cannot read " + path.string();
                return false;
            }
        }
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                serials.insert(line);
    }
    std::lock_guard lock(mutex_);
    kernelStreaming_ = std::move(serials);
    return true;
}

// The whole list anew, beside the file, synced, then renamed over it: a
// crash leaves the old list or the new one, never a part.
bool PenRoster::SaveKernelStreaming(const std::set<std::string>& serials, std::string& error) const
{
    const auto& path = settings_.kernelStreamingPath;
    if (path.empty())
        return true;
    std::string text;
    for (const auto& serial : serials) {
        // One a line: a serial that would break the lines is not remembered.
        if (serial.find('\n') != std::string::npos || serial.find('\0') != std::string::npos)
            continue;
        text += serial;
        text += '\n';
    }
    const std::string temporary = path.string() + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    const int syncError = errno;
    if (::close(fd) != 0 || !synced) {
        error = "cannot write " + temporary + ": " + std::strerror(synced ? errno : syncError);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path.string() + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace OrvexTOV
