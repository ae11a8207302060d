// A kernel pen's attributes from what udev and sysfs say about its device.
#pragma once

#include "KernelPens/KernelPens.h"

#include <cstdint>
#include <optional>
#include <string>

namespace OrvexKernelPens {

// What the input device's sysfs node and udev's database hold.
struct DeviceFacts {
    std::string name, phys, uniq;
    std::string idPath; // udev's ID_PATH: where the device is plugged in
    uint16_t bus = 0, vendor = 0, product = 0;
    std::optional<Battery> battery;
    std::string devnode;
};

// The HID driver's own uinput stylus, never a kernel pen.
bool IsDriverStylus(const DeviceFacts& facts);

// The pen's attributes; the serial is uniq when the device has one, else
// "VVVVPPPP-HHHHHHHH": the ids and a hash of where it is plugged in (udev's
// ID_PATH, else phys) and its name, the same each time the same device comes
// back on the same port.
PenInfo DescribePen(const DeviceFacts& facts);

} // namespace OrvexKernelPens
