// Emulated pens that stream, for the HID driver's benchmarks: each created,
// attached and switched to streaming through a manager of the pen service.
#pragma once

#include "OrvexTOVAPI.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace BenchPens {

// Switches streaming on for the pen with `serial` once the manager lists it;
// false when it never does (5 s).
inline bool StreamOn(unsigned int manager, const std::string& serial)
{
    for (int attempt = 0; attempt < 500; ++attempt) {
        unsigned int* pens = nullptr;
        unsigned int count = 0;
        PenLibraryEnumeratePens(manager, &pens, &count);
        bool done = false;
        for (unsigned int i = 0; i < count && !done; ++i) {
            char* text = nullptr;
            if (PenLibraryGetSerial(pens[i], &text) == 0 && serial == text)
                done = PenLibraryPenStreamingSetEnabled(pens[i], true) == 0;
            PenLibraryFreeString(text);
        }
        PenLibraryFreeArray(pens);
        if (done)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// `count` pens of `emulator`, serials `prefix`0, `prefix`1, ..., streaming.
inline std::vector<OrvexPenEmulatorPenHandle> StreamingPens(
    OrvexPenEmulatorHandle emulator, unsigned int manager, int count, const std::string& prefix)
{
    std::vector<OrvexPenEmulatorPenHandle> pens;
    for (int i = 0; i < count; ++i) {
        const std::string serial = prefix + std::to_string(i);
        OrvexPenEmulatorPenHandle pen = 0;
        OrvexPenEmulatorCreatePen(emulator, serial.c_str(), 1, 1, &pen);
        OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB);
        StreamOn(manager, serial);
        pens.push_back(pen);
    }
    return pens;
}

} // namespace BenchPens
