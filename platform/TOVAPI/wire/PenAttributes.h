// What a pen manager may ask about a present pen, as the service sends it in
// the pen events, so that every manager keeps a replica of the pens without
// asking for each value.
#pragma once

#include <cstdint>
#include <string>

#include "Frame.h"

namespace OrvexTOV::Wire {

// The values the pen manager's queries return, as the service computes them
// (the hint is empty and the pen unlocked while it is unprotected).
struct PenAttributes {
    std::string id;
    std::string serial;
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint32_t penType = 0;
    uint8_t connection = 0; // ConnectionUSB or ConnectionBluetooth
    bool charging = false;
    std::string firmware;
    std::string name;
    std::string address;
    bool protectionEnabled = false;
    bool locked = false;
    std::string hint;

    bool operator==(const PenAttributes&) const = default;
};

// In this order: text id, text serial, u16 vid, u16 pid, u32 pen type,
// u8 connection, bool charging, text firmware, text name, text address,
// bool protection enabled, bool locked, text hint.
void WriteAttributes(Writer& out, const PenAttributes& pen);
// Reads them; a malformed block leaves the reader failed.
PenAttributes ReadAttributes(Reader& in);

} // namespace OrvexTOV::Wire
