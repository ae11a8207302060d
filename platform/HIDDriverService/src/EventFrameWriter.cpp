#include "OrvexHID/EventFrameWriter.h"

#include <unistd.h>

#include <cerrno>

namespace OrvexHID {

namespace {

// A frame rarely holds more than a dozen events; a writer that never ends a
// frame does not grow without bound.
constexpr size_t MaxFrameEvents = 64;

} // namespace

EventFrameWriter::EventFrameWriter(int fd)
    : fd_(fd)
{
    frame_.reserve(16);
}

void EventFrameWriter::Write(uint16_t type, uint16_t code, int32_t value)
{
    // The time stays zero: the kernel stamps each event as it reports it.
    input_event event {};
    event.type = type;
    event.code = code;
    event.value = value;
    frame_.push_back(event);
    if ((type != EV_SYN || code != SYN_REPORT) && frame_.size() < MaxFrameEvents)
        return;
    const char* data = reinterpret_cast<const char*>(frame_.data());
    size_t left = frame_.size() * sizeof(input_event);
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data += n;
        left -= size_t(n);
    }
    frame_.clear();
}

} // namespace OrvexHID
