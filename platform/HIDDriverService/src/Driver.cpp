#include "OrvexHID/Driver.h"

#include "DeviceLines.h"
#include "UinputStylus.h"

#include "Orvex/Logger.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace OrvexHID {

namespace {

constexpr const char* UinputPath = "/dev/uinput";
// How long a device stays after its last events: a reader that has not read
// them yet (libinput on the desktop) loses them when the device goes, the
// proximity out with them.
constexpr std::chrono::milliseconds RemovalGrace { 200 };

} // namespace

struct Driver::Impl {
    struct Stylus {
        std::string name;
        StylusWriter writer;
        std::unique_ptr<UinputStylus> device; // null when uinput refused it
        uid_t owner = 0; // the pen's, whose lines these are
    };

    // Makes the pen's device for the writer's axes; logs a refusal.
    void MakeDevice(const std::string& serial, Stylus& stylus)
    {
        std::string error;
        stylus.device = UinputStylus::Create(UinputPath, stylus.name, serial, stylus.writer.Axes(), error);
        if (!stylus.device)
            lines.Log(stylus.owner, 1, "Cannot create the stylus of pen %s: %s.", serial.c_str(), error.c_str());
        else
            lines.Log(stylus.owner, 3, "Stylus of pen %s created at %s.", serial.c_str(),
                stylus.device->DeviceNode().c_str());
    }

    // Ends the stylus's proximity and hands its device to the reaper. Under mutex.
    void RemoveDevice(const std::string& serial, Stylus& stylus)
    {
        if (!stylus.device)
            return;
        stylus.writer.ProximityOut(*stylus.device);
        retiring.push_back(
            { std::chrono::steady_clock::now() + RemovalGrace, serial, stylus.owner, std::move(stylus.device) });
        reaperWake.notify_one();
    }

    // Removes the retiring devices once their grace is over; all of them,
    // after their grace, when the driver stops.
    void Reap()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            while (!retiring.empty() && (retiring.front().at <= now)) {
                lines.Log(retiring.front().owner, 3, "Stylus of pen %s removed.", retiring.front().serial.c_str());
                retiring.erase(retiring.begin());
            }
            if (retiring.empty() && !running) {
                lines.Flush();
                return;
            }
            if (retiring.empty())
                reaperWake.wait(lock);
            else {
                // A copy: the list may grow (and move) while this waits.
                const auto until = retiring.front().at;
                reaperWake.wait_until(lock, until);
            }
        }
    }

    struct Retiring {
        std::chrono::steady_clock::time_point at;
        std::string serial;
        uid_t owner;
        std::unique_ptr<UinputStylus> device;
    };

    mutable std::mutex mutex;
    std::condition_variable reaperWake;
    std::vector<Retiring> retiring; // in the order of their time
    std::thread reaper;
    bool running = false;
    StylusMapping mapping;
    std::map<std::string, Stylus> styluses; // by pen serial
    DeviceLines lines;
};

std::shared_ptr<Driver> Driver::Create()
{
    if (::access(UinputPath, W_OK) != 0)
        return nullptr;
    return std::shared_ptr<Driver>(new Driver(std::make_unique<Impl>()));
}

Driver::Driver(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

Driver::~Driver() { Stop(); }

bool Driver::Start()
{
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running) {
        impl_->running = true;
        impl_->reaper = std::thread([this] { impl_->Reap(); });
        // Pens that began streaming while the pen service started before us.
        for (auto& [serial, stylus] : impl_->styluses)
            if (!stylus.device)
                impl_->MakeDevice(serial, stylus);
    }
    return true;
}

void Driver::Stop()
{
    std::thread reaper;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& [serial, stylus] : impl_->styluses)
            impl_->RemoveDevice(serial, stylus);
        impl_->styluses.clear();
        impl_->running = false;
        reaper = std::move(impl_->reaper);
        impl_->reaperWake.notify_one();
    }
    // Returns once the last device is gone.
    if (reaper.joinable())
        reaper.join();
}

void Driver::SetMapping(const std::optional<StylusMapping>& mapping)
{
    std::lock_guard lock(impl_->mutex);
    impl_->mapping = mapping && !mapping->Invalid() ? *mapping : StylusMapping {};
    for (auto& [serial, stylus] : impl_->styluses) {
        StylusWriter next(impl_->mapping);
        if (next.Geometry() == stylus.writer.Geometry()) {
            stylus.writer.SetMapping(impl_->mapping);
            continue;
        }
        // The axes' ranges are fixed once a device exists: a new one takes them.
        bool had = stylus.device != nullptr;
        impl_->RemoveDevice(serial, stylus);
        stylus.writer = std::move(next);
        if (had)
            impl_->MakeDevice(serial, stylus);
    }
}

void Driver::StreamStarted(const std::string& serial, const std::string& name, uid_t owner)
{
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->styluses.find(serial);
    if (found != impl_->styluses.end())
        impl_->RemoveDevice(serial, found->second);
    Impl::Stylus& stylus
        = impl_->styluses
              .insert_or_assign(serial,
                  Impl::Stylus { name.empty() ? "Pen " + serial : name, StylusWriter(impl_->mapping), nullptr, owner })
              .first->second;
    if (impl_->running) // else at Start
        impl_->MakeDevice(serial, stylus);
}

void Driver::Samples(const std::string& serial, const pen_sample_t* samples, size_t count)
{
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->styluses.find(serial);
    if (found == impl_->styluses.end() || !found->second.device)
        return;
    Impl::Stylus& stylus = found->second;
    for (size_t i = 0; i < count; ++i)
        stylus.writer.Write(samples[i], *stylus.device);
}

void Driver::StreamStopped(const std::string& serial)
{
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->styluses.find(serial);
    if (found == impl_->styluses.end())
        return;
    impl_->RemoveDevice(serial, found->second);
    impl_->styluses.erase(found);
}

void Driver::MappingChanged(const pen_library_mapping_t* mapping)
{
    SetMapping(mapping != nullptr ? std::optional(StylusMapping::From(mapping)) : std::nullopt);
}

std::string Driver::DeviceNode(const std::string& serial) const
{
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->styluses.find(serial);
    return found != impl_->styluses.end() && found->second.device ? found->second.device->DeviceNode() : "";
}

} // namespace OrvexHID
