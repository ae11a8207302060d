// Writes a stylus's events to a file descriptor a frame at a time: the
// events up to and including each SYN_REPORT go out in one write(2), as
// uinput takes them (it hands each event of a write to the input core in
// order), instead of one system call per event. While a tool is in
// proximity it can keep the device alive between the pen's batches.
#pragma once

#include "OrvexHID/StylusWriter.h"

#include <linux/input.h>

#include <chrono>
#include <condition_variable>
#include <cstddef> // size_t
#include <mutex>
#include <thread>
#include <vector>

namespace OrvexHID {

class EventFrameWriter final : public EventSink {
public:
    // `fd` stays the caller's: uinput's descriptor in the driver, a pipe in
    // the benchmark. With a `keepAlive` above zero, a frame that repeats the
    // last MSC_TIMESTAMP goes out whenever that long passes without a frame
    // while a tool is in proximity (a BTN_TOOL_* key is down): libinput takes
    // a tablet tool out of proximity when it hears nothing for 50 ms, as it
    // must for tablets that never say that a tool left, and a pen's samples
    // come in batches further apart than that. This takes a thread of its
    // own, so that the caller is never held up between batches.
    explicit EventFrameWriter(int fd, std::chrono::milliseconds keepAlive = std::chrono::milliseconds::zero());
    // Stops the keep-alive; the descriptor may be closed once this returns.
    ~EventFrameWriter() override;
    EventFrameWriter(const EventFrameWriter&) = delete;
    EventFrameWriter& operator=(const EventFrameWriter&) = delete;

    // Keeps the event; at SYN_REPORT writes the frame. A frame the descriptor
    // refuses is lost, as an event that uinput refuses is. One caller at a
    // time.
    void Write(uint16_t type, uint16_t code, int32_t value) override;

private:
    void Send(const input_event* events, size_t count); // under mutex_
    void KeepAlive();

    const int fd_;
    const std::chrono::milliseconds keepAlive_;
    // The caller's: the frame being built, and what it leaves the device at.
    std::vector<input_event> frame_;
    uint32_t tools_ = 0; // BTN_TOOL_PEN.. BTN_TOOL_LENS down, one bit each
    int32_t timestamp_ = 0;

    std::mutex mutex_; // one write at a time; guards what follows
    std::condition_variable wake_;
    bool inProximity_ = false;
    int32_t lastTimestamp_ = 0;
    std::chrono::steady_clock::time_point lastFrame_;
    bool stopping_ = false;
    std::thread keeper_;
};

} // namespace OrvexHID
