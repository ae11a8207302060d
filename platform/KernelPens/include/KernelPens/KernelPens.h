// Kernel pens: every stylus the kernel knows (an evdev device with a pen
// tool and X/Y axes), found and followed with udev, read with libevdev and
// never grabbed, its events turned into the platform's pen samples.
#pragma once

#include <OrvexTOVAPI.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OrvexKernelPens {

// The model name under which these pens are listed.
inline constexpr const char* kPenTypeName = "Kernel Stylus";
// Units per millimetre taken for X and Y when the kernel gives the axis no
// resolution: one unit is a hundredth of a millimetre.
inline constexpr int32_t kDefaultResolution = 100;
// The phys the HID driver gives its own uinput styluses; a device with it is
// a twin of a platform pen and never becomes a kernel pen.
inline constexpr const char* kDriverStylusPhys = "orvex-hid-driver";

enum class Link { USB, Bluetooth, Other };

struct Battery {
    int capacity = -1; // percent, -1 when the supply does not say
    bool charging = false;
};

// What the platform lists about a kernel pen; all of it from the device.
struct PenInfo {
    std::string serial; // uniq, else derived from the physical path (stable)
    std::string name;
    std::string address; // uniq of a Bluetooth device, else empty
    uint16_t vendor = 0;
    uint16_t product = 0;
    Link link = Link::Other;
    std::optional<Battery> battery;
    std::string devnode; // /dev/input/eventN, for logs
};

// A thread of its own with its own event loop; every callback runs there,
// one at a time. Callbacks must not call Stop or destroy the watcher.
class Watcher {
public:
    struct Callbacks {
        std::function<void(const PenInfo&)> arrived;
        std::function<void(const std::string& serial)> left;
        // Samples of a pen whose streaming is on, in its order, as batches.
        std::function<void(const std::string& serial, const std::vector<pen_sample_t>&)> samples;
        // level 1 failures, 3 notable events, 4 progress (the logging facility's levels).
        std::function<void(int level, const std::string& line)> log;
    };
    struct Options {
        // Frames read from one device before the loop serves others.
        unsigned framesPerTurn = 64;
    };

    // Starts watching: every stylus present now arrives before Start returns
    // (so those callbacks cannot reach the watcher yet), then each one added
    // or removed. Null and error set when udev cannot be watched.
    static std::unique_ptr<Watcher> Start(Callbacks callbacks, Options options, std::string& error);
    static std::unique_ptr<Watcher> Start(Callbacks callbacks, std::string& error)
    {
        return Start(std::move(callbacks), Options {}, error);
    }
    virtual ~Watcher() = default;

    // Reading a pen's device while streaming is on; off for every pen at
    // first. Works from any thread; a serial not present is remembered and
    // applies when the pen arrives.
    virtual void SetStreaming(const std::string& serial, bool on) = 0;
    // The pens present now.
    virtual std::vector<PenInfo> Pens() const = 0;
    // Ends the thread; no callback runs after it returns. Also on destruction.
    virtual void Stop() = 0;
};

} // namespace OrvexKernelPens
