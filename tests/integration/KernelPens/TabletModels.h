// Real tablets for the VM test: the axes of styluses as libinput's test
// devices describe them (test/litest-device-*.c, libinput, MIT licence), and
// HID report descriptors of real tablets from the Linux kernel's HID
// selftests (tools/testing/selftests/hid/tests/test_tablet.py, GPL-2.0),
// copied as data.
#pragma once

#include <linux/input.h>

#include <cstdint>
#include <string>
#include <vector>

namespace KernelPenVM {

struct AxisModel {
    unsigned code;
    int minimum, maximum, resolution;
};

// A uinput stylus.
struct UinputModel {
    const char* name;
    uint16_t vendor, product;
    std::vector<AxisModel> axes;
    std::vector<unsigned> keys;
};

// litest-device-wacom-cintiq-13hdt-pen.c
inline const UinputModel kCintiq13HD {
    "Wacom Cintiq 13 HD touch Pen",
    0x056a,
    0x0333,
    { { ABS_X, 400, 59152, 200 }, { ABS_Y, 400, 33448, 200 }, { ABS_PRESSURE, 0, 2047, 0 }, { ABS_DISTANCE, 0, 63, 0 },
        { ABS_TILT_X, -64, 63, 57 }, { ABS_TILT_Y, -64, 63, 57 } },
    { BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOOL_BRUSH, BTN_TOOL_PENCIL, BTN_TOOL_AIRBRUSH, BTN_TOUCH, BTN_STYLUS,
        BTN_STYLUS2 },
};

// litest-device-huion-pentablet.c
inline const UinputModel kHuionPenTablet {
    "HUION PenTablet Pen",
    0x256c,
    0x006e,
    { { ABS_X, 0, 40000, 157 }, { ABS_Y, 0, 25000, 157 }, { ABS_PRESSURE, 0, 2047, 0 } },
    { BTN_TOOL_PEN, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2 },
};

// litest-device-wacom-intuos-tablet.c: its tilt has no resolution.
inline const UinputModel kIntuos5 {
    "Wacom Intuos5 touch M Pen",
    0x056a,
    0x0027,
    { { ABS_X, 0, 44704, 200 }, { ABS_Y, 0, 27940, 200 }, { ABS_PRESSURE, 0, 2047, 0 }, { ABS_TILT_X, 0, 127, 0 },
        { ABS_TILT_Y, 0, 127, 0 } },
    { BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2 },
};

// A HID tablet for /dev/uhid.
struct UhidModel {
    const char* name;
    uint16_t vendor, product;
    const char* descriptor; // hex bytes as the selftests write them
};

// TestXPPen_ArtistPro16Gen2_28bd_095b: report 7 is tip, barrel, eraser,
// invert (bits 0-3), in range (bit 5); X, Y, pressure (16 bits each, X and
// Y 0-32767 over 13.567 x 8.480 in, pressure 0-16383); tilt X, Y (-127 to
// 127, no unit).
inline const UhidModel kArtistPro16 {
    "uhid test XPPen Artist Pro 16 Gen2 28bd 095b",
    0x28bd,
    0x095b,
    "05 0d 09 02 a1 01 85 07 09 20 a1 00 09 42 09 44 09 45 09 3c 15 00 25 01 75 01 95 04 81 02 95 01 81 03 09 32 15 "
    "00 25 01 95 01 81 02 95 02 81 03 75 10 95 01 35 00 a4 05 01 09 30 65 13 55 0d 46 ff 34 26 ff 7f 81 02 09 31 46 "
    "20 21 26 ff 7f 81 02 b4 09 30 45 00 26 ff 3f 81 42 09 3d 15 81 25 7f 75 08 95 01 81 02 09 3e 15 81 25 7f 81 02 "
    "c0 c0",
};

// TestXPPen_Artist24_28bd_093a: tip, barrel, eraser (bits 0-2), in range
// (bit 5); X, Y 0-32767 over 20.720 x 11.665 in; pressure 0-8191; tilt.
inline const UhidModel kArtist24 {
    "uhid test XPPen Artist 24 28bd 093a",
    0x28bd,
    0x093a,
    "05 0d 09 02 a1 01 85 07 09 20 a1 00 09 42 09 44 09 45 15 00 25 01 75 01 95 03 81 02 95 02 81 03 09 32 95 01 81 "
    "02 95 02 81 03 75 10 95 01 35 00 a4 05 01 09 30 65 13 55 0d 46 f0 50 26 ff 7f 81 02 09 31 46 91 2d 26 ff 7f 81 "
    "02 b4 09 30 45 00 26 ff 1f 81 42 09 3d 15 81 25 7f 75 08 95 01 81 02 09 3e 15 81 25 7f 81 02 c0 c0",
};

inline std::vector<uint8_t> Bytes(const char* hex)
{
    std::vector<uint8_t> bytes;
    std::string text(hex);
    for (size_t i = 0; i + 1 < text.size(); i += 3)
        bytes.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The report both XP-Pen descriptors read (report ID 7, 9 bytes).
struct PenReport {
    bool tip = false, barrel = false, eraser = false, invert = false, inRange = false;
    uint16_t x = 0, y = 0, pressure = 0;
    int8_t tiltX = 0, tiltY = 0;

    std::vector<uint8_t> Bytes() const
    {
        uint8_t bits
            = uint8_t((tip ? 1 : 0) | (barrel ? 2 : 0) | (eraser ? 4 : 0) | (invert ? 8 : 0) | (inRange ? 0x20 : 0));
        return { 7, bits, uint8_t(x), uint8_t(x >> 8), uint8_t(y), uint8_t(y >> 8), uint8_t(pressure),
            uint8_t(pressure >> 8), uint8_t(tiltX), uint8_t(tiltY) };
    }
};

} // namespace KernelPenVM
