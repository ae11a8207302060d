// Writes a stylus's events to a file descriptor a frame at a time: the
// events up to and including each SYN_REPORT go out in one write(2), as
// uinput takes them (it hands each event of a write to the input core in
// order), instead of one system call per event.
#pragma once

#include "OrvexHID/StylusWriter.h"

#include <linux/input.h>

#include <cstddef> // size_t
#include <vector>

namespace OrvexHID {

class EventFrameWriter final : public EventSink {
public:
    // `fd` stays the caller's: uinput's descriptor in the driver, a pipe in
    // the benchmark.
    explicit EventFrameWriter(int fd);

    // Keeps the event; at SYN_REPORT writes the frame. A frame the descriptor
    // refuses is lost, as an event that uinput refuses is.
    void Write(uint16_t type, uint16_t code, int32_t value) override;

private:
    int fd_;
    std::vector<input_event> frame_;
};

} // namespace OrvexHID
