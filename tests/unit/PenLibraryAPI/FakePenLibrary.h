// A stand-in for the PenLibrary* functions that PenLibraryAPI.h calls, linked
// into the wrapper's unit tests in place of the pen access library. Tests set
// its results and pens, read what it was asked, and raise library events
// through the callbacks it was given.
#pragma once

#include <OrvexTOVAPI.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace FakePenLibrary {

struct State {
    // Result of each function by name ("PenLibraryInitPenManager", ...); absent means success.
    std::map<std::string, pen_library_err_t> results;
    // What PenLibraryGetLastErrorDetails hands out; nullopt gives null.
    std::optional<std::string> details;

    unsigned int nextManager = 41;
    std::vector<unsigned int> pens; // what EnumeratePens lists
    bool nullArrayWhenEmpty = false; // hand out no array at all for an empty list
    std::map<unsigned int, std::string> serials; // for PenLibraryGetSerial; absent: success without text

    // What the library was asked, in order ("Create", "SetIdentity:<id>", "Init", "Subscribe", "Destroy:<m>", ...).
    std::vector<std::string> calls;
    unsigned int arraysHandedOut = 0;
    unsigned int arraysFreed = 0;
    unsigned int stringsHandedOut = 0;
    unsigned int stringsFreed = 0;

    pen_library_pen_callback_t penAvailable = nullptr;
    pen_library_pen_callback_t penEvent2 = nullptr;
    pen_library_notification_callback_t notification = nullptr;
    pen_library_pen_callback_t penEvent4 = nullptr;
    void* context = nullptr;

    // Called inside PenLibraryDestroyPenManager, before it records the call.
    std::function<void()> onDestroy;
};

// The fake's state; Reset() before each test.
State& Get();
void Reset();
// The fake's record of calls is written from several threads in the concurrency tests.
std::mutex& CallsMutex();

} // namespace FakePenLibrary
