#include "OrvexHID/EventFrameWriter.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace OrvexHID {

namespace {

// A frame rarely holds more than a dozen events; a writer that never ends a
// frame does not grow without bound.
constexpr size_t MaxFrameEvents = 64;

} // namespace

EventFrameWriter::EventFrameWriter(int fd, std::chrono::milliseconds keepAlive)
    : fd_(fd)
    , keepAlive_(keepAlive)
{
    frame_.reserve(16);
    // Without a thread (the process is out of them) the frames still go out,
    // only a hovering tool may flap in libinput's proximity.
    if (keepAlive_ > std::chrono::milliseconds::zero()) {
        try {
            keeper_ = std::thread([this] { KeepAlive(); });
        } catch (const std::system_error&) {
        }
    }
}

EventFrameWriter::~EventFrameWriter()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (keeper_.joinable())
        keeper_.join();
}

void EventFrameWriter::Write(uint16_t type, uint16_t code, int32_t value)
{
    // The time stays zero: the kernel stamps each event as it reports it.
    input_event event {};
    event.type = type;
    event.code = code;
    event.value = value;
    frame_.push_back(event);
    if (type == EV_KEY && code >= BTN_TOOL_PEN && code <= BTN_TOOL_LENS) {
        const uint32_t bit = 1u << (code - BTN_TOOL_PEN);
        tools_ = value != 0 ? tools_ | bit : tools_ & ~bit;
    } else if (type == EV_MSC && code == MSC_TIMESTAMP)
        timestamp_ = value;
    if ((type != EV_SYN || code != SYN_REPORT) && frame_.size() < MaxFrameEvents)
        return;
    bool arrived = false;
    {
        std::lock_guard lock(mutex_);
        Send(frame_.data(), frame_.size());
        arrived = !inProximity_ && tools_ != 0;
        inProximity_ = tools_ != 0;
        lastTimestamp_ = timestamp_;
        lastFrame_ = std::chrono::steady_clock::now();
    }
    frame_.clear();
    if (arrived && keeper_.joinable())
        wake_.notify_one();
}

void EventFrameWriter::Send(const input_event* events, size_t count)
{
    const char* data = reinterpret_cast<const char*>(events);
    size_t left = count * sizeof(input_event);
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data += n;
        left -= size_t(n);
    }
}

void EventFrameWriter::KeepAlive()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!inProximity_) {
            wake_.wait(lock);
            continue;
        }
        const auto due = lastFrame_ + keepAlive_;
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        // The kernel passes a frame on only when it holds an event besides
        // SYN_REPORT, and drops a key or axis that repeats its value; a
        // MSC_TIMESTAMP always goes through. It repeats the last one: nothing
        // new is known about the pen's clock.
        input_event beat[2] {};
        beat[0].type = EV_MSC;
        beat[0].code = MSC_TIMESTAMP;
        beat[0].value = lastTimestamp_;
        beat[1].type = EV_SYN;
        beat[1].code = SYN_REPORT;
        Send(beat, 2);
        lastFrame_ = std::chrono::steady_clock::now();
    }
}

} // namespace OrvexHID
