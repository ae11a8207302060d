/*
 * Turns the services into bookkeeping on one process-wide State behind one mutex. A service call
 * first records its step and runs the test's hook, then reads its steering flag, and only then
 * changes the running counters, so a hook can still decide the outcome of the call it was told
 * about. Loggers read their level from the same State and append their lines to it. The State
 * outlives a single test, so a test has to call Reset to begin afresh. The mutex is not recursive:
 * a thread holding Mutex() must not call Steps, LogLines, a logger or a service.
 */
#include "FakeServices.h"

#include "Orvex/Logger.h"
#include "OrvexHID/Driver.h"
#include "TovService.h"

#include <cstdarg>
#include <cstdio>
#include <map>

namespace FakeServices {

namespace {
std::mutex mutex;
State state;

void Step(const std::string& name)
{
    // The hook is copied out and called after the lock is released, so it may itself take Mutex(),
    // read Steps() or replace onStep without deadlock.
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex);
        state.steps.push_back(name);
        hook = state.onStep;
    }
    if (hook)
        hook(name);
}
} // namespace

State& Reset()
{
    // This also drops the hook, but cannot reach the running flags inside live services. One
    // started before a Reset and stopped after it would take its counter from 0 to -1, so stop
    // services first.
    std::lock_guard lock(mutex);
    state = State {};
    return state;
}
// Takes no lock itself: hold Mutex() while reading or writing through the reference once other
// threads may be using the services.
State& Get() { return state; }
std::mutex& Mutex() { return mutex; }

std::vector<std::string> Steps()
{
    std::lock_guard lock(mutex);
    return state.steps;
}

std::vector<LogLine> LogLines()
{
    std::lock_guard lock(mutex);
    return state.logLines;
}

// Marks a service as started or stopped.
void Started(int& running)
{
    std::lock_guard lock(mutex);
    ++running;
    // anyStopped stays set until Reset, so a start counts here even if the service stopped earlier
    // was a different one.
    if (state.anyStopped)
        ++state.startsAfterStop;
}

void Stopped(int& running, bool& wasRunning)
{
    std::lock_guard lock(mutex);
    state.anyStopped = true;
    // The service's own flag makes a repeated Stop harmless: start, stop, stop takes the counter
    // to 1, 0, 0. anyStopped is set even when nothing was running.
    if (wasRunning)
        --running;
    wasRunning = false;
}

void StepPublic(const std::string& name) { Step(name); }

} // namespace FakeServices

using namespace FakeServices;

struct TovService::Impl {
    bool running = false;
};

TovService::TovService()
    : impl_(std::make_unique<Impl>())
{
    StepPublic("tov.create");
}
TovService::~TovService() = default;

bool TovService::Start()
{
    StepPublic("tov.start");
    bool succeeds;
    {
        std::lock_guard lock(Mutex());
        succeeds = Get().tovStartSucceeds;
    }
    if (!succeeds)
        return false;
    impl_->running = true;
    // Only a reference is formed here; the counter changes under the lock that Started takes, so
    // Mutex() must not be held at this point.
    Started(Get().tovRunning);
    return true;
}

void TovService::SetSampleSink(std::shared_ptr<PenSampleSink>) { }
void TovService::SetMappingSink(std::shared_ptr<PenMappingSink>) { }

void TovService::Stop()
{
    StepPublic("tov.stop");
    Stopped(Get().tovRunning, impl_->running);
}

namespace OrvexHID {

struct Driver::Impl {
    bool running = false;
};

std::shared_ptr<Driver> Driver::Create()
{
    StepPublic("hid.create");
    // Taken only after the step is recorded, because StepPublic locks the same mutex.
    std::lock_guard lock(Mutex());
    if (!Get().hidDriverAvailable)
        return nullptr;
    return std::shared_ptr<Driver>(new Driver(std::make_unique<Impl>()));
}

Driver::Driver(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}
Driver::~Driver() = default;

bool Driver::Start()
{
    StepPublic("hid.start");
    bool succeeds;
    {
        std::lock_guard lock(Mutex());
        succeeds = Get().hidStartSucceeds;
    }
    if (!succeeds)
        return false;
    impl_->running = true;
    Started(Get().hidRunning);
    return true;
}

void Driver::Stop()
{
    StepPublic("hid.stop");
    Stopped(Get().hidRunning, impl_->running);
}

void Driver::SetMapping(const std::optional<StylusMapping>&) { }
void Driver::StreamStarted(const std::string&, const std::string&, uid_t) { }
void Driver::Samples(const std::string&, const pen_sample_t*, size_t) { }
void Driver::StreamStopped(const std::string&) { }
void Driver::MappingChanged(const pen_library_mapping_t*) { }
std::string Driver::DeviceNode(const std::string&) const { return {}; }

} // namespace OrvexHID

namespace Orvex::Logger {

namespace {
class RecordingLogger final : public Logger {
public:
    explicit RecordingLogger(std::string context)
        : context_(std::move(context))
    {
    }
    int32_t GetLevel() const override
    {
        std::lock_guard lock(Mutex());
        return Get().loggerLevel;
    }
    // Records every line whatever its level; comparing with GetLevel is left to the caller. Text
    // beyond 4095 characters is cut off.
    void Log(int32_t level, int, int, int, const char* format, ...) override
    {
        char text[4096];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::lock_guard lock(Mutex());
        Get().logLines.push_back({ context_, level, text });
    }

private:
    std::string context_;
};
} // namespace

Logger* GetLogger(const char* context)
{
    static std::mutex loggersMutex;
    // Map entries never move and none is erased, so a returned pointer stays valid through later
    // calls and through Reset.
    static std::map<std::string, RecordingLogger> loggers;
    {
        std::lock_guard lock(Mutex());
        if (!Get().loggerPresent)
            return nullptr;
    }
    std::lock_guard lock(loggersMutex);
    return &loggers.try_emplace(context, context).first->second;
}

} // namespace Orvex::Logger
