// Shared helpers of the pen service tests: a sandboxed service, and event
// recorders that the library's callbacks fill from its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>

#include "OrvexTOVAPI.h"
#include "PenServiceHost.h"
#include "Sandbox.h"
#include "TovService.h"

namespace PenWorld {

using namespace std::chrono_literals;

// Hosts a pen service inside a sandbox and wraps the C calls of the library in objects that give
// back what they take and record events as text. HostedService starts the service on sandboxed
// paths; a test then makes Manager and Emulator objects. Their static callbacks find the object
// again through the context pointer and add to its Recorder, which the test thread reads under the
// same lock. As locals of a test body, these objects are gone before the fixture stops the
// service.
inline TovServiceSettings SettingsIn(const OrvexTest::Sandbox& sandbox)
{
    TovServiceSettings settings;
    settings.socketPath = sandbox.Under("/var/run/orvex/tov.sock");
    settings.storePath = sandbox.Under("/var/lib/orvex/pens.sqlite");
    settings.blockDuration = 1500ms;
    return settings;
}

// The null check is needed because a std::string must not be built from a null pointer, and null
// is what the library gives when there is no error.
inline std::string Details(const char* details) { return details != nullptr ? details : "<null>"; }

// Things that happened, in order, as text ("available 3", "created ABC", ...).
class Recorder {
public:
    void Add(std::string what)
    {
        // Notified under the lock: the waiter may destroy the recorder as soon as it wakes.
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(what));
        changed_.notify_all();
    }
    // Waits until `count` events were recorded; returns them.
    std::vector<std::string> WaitFor(size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex_);
        // The condition also covers events recorded before the wait began. The result of the wait
        // is ignored: after a timeout the caller gets a shorter list and its comparison fails.
        changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
        return events_;
    }
    // Does not wait, so it suits checks that nothing more has come. The caller first has to make
    // sure that pending events were delivered.
    std::vector<std::string> Now()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// The pens a manager lists now, the array given back.
inline std::vector<unsigned int> PensOf(unsigned int manager)
{
    unsigned int* pens = nullptr;
    unsigned int count = 0;
    EXPECT_EQ(PenLibraryEnumeratePens(manager, &pens, &count), 0) << Details(PenLibraryGetLastErrorDetails());
    // Copied before the array is freed. If the call failed and left null and 0 in place, the copy
    // is an empty list.
    std::vector<unsigned int> result(pens, pens + count);
    PenLibraryFreeArray(pens);
    return result;
}

// A pen manager subscribed to every event, recording them.
class Manager {
public:
    // Subscribing comes last, as callbacks may start right then. They use `events`, which is ready
    // because members are constructed before this body runs.
    explicit Manager(const char* identity = "TOVServiceTest")
    {
        EXPECT_EQ(PenLibraryCreatePenManager(&handle), 0);
        EXPECT_EQ(PenLibrarySetApplicationIdentity(handle, identity), 0);
        EXPECT_EQ(PenLibraryInitPenManager(handle), 0) << Details(PenLibraryGetLastErrorDetails());
        EXPECT_EQ(PenLibrarySubscribeForEvents(handle, &Available, &Unavailable, &Notified, &Changed, this), 0);
    }
    // Runs before the members are destroyed, so the manager is gone before its recorder is.
    ~Manager() { PenLibraryDestroyPenManager(handle); }
    // The library holds the address of this object as its context, so a copy would not receive the
    // events and would destroy the same handle again.
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    std::vector<unsigned int> Pens() { return PensOf(handle); }

    // Works for any getter that hands out a string to be freed. A failure comes back as text too,
    // such as "error 1: no pen with handle 999", and so shows up in the comparison.
    static std::string Text(pen_library_err_t (*getter)(unsigned int, char**), unsigned int pen)
    {
        char* text = nullptr;
        const pen_library_err_t code = getter(pen, &text);
        if (code != 0)
            return "error " + std::to_string(code) + ": " + Details(PenLibraryGetLastErrorDetails());
        std::string result = text;
        PenLibraryFreeString(text);
        return result;
    }

    unsigned int handle = 0;
    Recorder events;

private:
    static void Available(unsigned int pen, void* context)
    {
        // Calls the library from within its callback, which it has to allow. The serial is asked
        // for only here, because a pen that has left no longer gives it.
        static_cast<Manager*>(context)->events.Add("available " + Text(PenLibraryGetSerial, pen));
    }
    static void Unavailable(unsigned int pen, void* context)
    {
        static_cast<Manager*>(context)->events.Add("unavailable " + std::to_string(pen));
    }
    static void Changed(unsigned int pen, void* context)
    {
        static_cast<Manager*>(context)->events.Add("changed " + std::to_string(pen));
    }
    static void Notified(
        unsigned int pen, pen_notification_type_t type, const char* data, unsigned int length, void* context)
    {
        // The length is passed on because a payload may contain zero bytes or be empty.
        static_cast<Manager*>(context)->events.Add(
            "notification " + std::to_string(pen) + " " + std::to_string(type) + " " + std::string(data, length));
    }
};

// An emulator instance recording its pen events.
class Emulator {
public:
    // Without handlers the emulator works as usual but records nothing.
    explicit Emulator(bool withHandlers = true)
    {
        EXPECT_EQ(OrvexPenEmulatorCreate("PenServiceTest", &handle), 0)
            << Details(OrvexPenEmulatorGetLastErrorDetails());
        if (withHandlers) {
            EXPECT_EQ(OrvexPenEmulatorSetEventHandlers(handle, &Created, &Forgotten, this), 0);
        }
    }
    // Releasing the emulator also voids the pen handles made through it, so tests need not release
    // each pen.
    ~Emulator() { OrvexPenEmulatorRelease(handle); }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    OrvexPenEmulatorPenHandle CreatePen(const char* serial, uint16_t pid = 0x1234, uint16_t vid = 0x5678)
    {
        // Returned as it is when the creation fails, so the caller gets the invalid handle along
        // with the reported failure.
        OrvexPenEmulatorPenHandle pen = OrvexPenEmulatorInvalidHandle;
        EXPECT_EQ(OrvexPenEmulatorCreatePen(handle, serial, pid, vid, &pen), 0)
            << Details(OrvexPenEmulatorGetLastErrorDetails());
        return pen;
    }

    OrvexPenEmulatorHandle handle = OrvexPenEmulatorInvalidHandle;
    Recorder events;

private:
    static void Created(const char* serial, void* context)
    {
        static_cast<Emulator*>(context)->events.Add(std::string("created ") + serial);
    }
    static void Forgotten(const char* serial, void* context)
    {
        static_cast<Emulator*>(context)->events.Add(std::string("forgotten ") + serial);
    }
};

// The sandbox and the service hosted in it; the base of most tests.
class HostedService : public ::testing::Test {
protected:
    void SetUp() override { Restart(); }

    // The sandbox stays the same over a restart, so the new service finds the store of the old
    // one. `adjust` may change the settings before the start.
    void Restart(const std::function<void(TovServiceSettings&)>& adjust = nullptr)
    {
        // The old service must be gone before the new one starts on the same socket and store.
        // Assigning alone would build the new one first.
        host_.reset();
        auto settings = SettingsIn(sandbox_);
        if (adjust)
            adjust(settings);
        host_ = std::make_unique<OrvexTest::PenServiceHost>(settings);
    }
    void StopService() { host_.reset(); }

    // Declared before the host, so it is destroyed after it: the service stops while its files
    // still exist.
    OrvexTest::Sandbox sandbox_;
    std::unique_ptr<OrvexTest::PenServiceHost> host_;
};

} // namespace PenWorld
