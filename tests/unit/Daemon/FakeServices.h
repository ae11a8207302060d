// Test doubles linked in place of the real services and logging facility:
// TovService, OrvexHID::Driver and Orvex::Logger::GetLogger, all steered and
// observed through FakeServices.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace FakeServices {

struct LogLine {
    std::string context;
    int32_t level;
    std::string message;
};

struct State {
    // Steering.
    bool tovStartSucceeds = true;
    bool hidDriverAvailable = true; // Driver::Create gives a driver
    bool hidStartSucceeds = true;
    bool loggerPresent = true;
    int32_t loggerLevel = 4;
    // Called (outside the lock) at each step a service takes: "tov.create",
    // "tov.start", "hid.create", "hid.start", ... before the step's effect.
    std::function<void(const std::string&)> onStep;

    // Observations.
    std::vector<std::string> steps;
    int tovRunning = 0;
    int hidRunning = 0;
    int startsAfterStop = 0; // a service started after any service was stopped
    bool anyStopped = false;
    std::vector<LogLine> logLines;
};

// Resets everything; returns the state, guarded by Mutex().
State& Reset();
State& Get();
std::mutex& Mutex();

// Copies under the lock.
std::vector<std::string> Steps();
std::vector<LogLine> LogLines();

} // namespace FakeServices
