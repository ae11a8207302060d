// A recording stand-in for the emulator functions of libOrvexTOVAPI, linked
// in place of the library: every call is logged as "Function(args)", and
// each function answers from the state the test sets up.
#pragma once

#include <OrvexTOVAPI.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace FakeEmulatorLibrary {

constexpr uint32_t InvalidHandleValue = 0xFFFFFFFFu;

struct State {
    std::vector<std::string> calls;

    // Function name -> the status it returns; every other call succeeds.
    std::map<std::string, _OrvexPenEmulatorStatus> failing;
    const char* lastErrorDetails = nullptr;

    OrvexPenEmulatorHandle emulatorHandle = 5;
    bool createLeavesHandle = false; // OrvexPenEmulatorCreate succeeds without a handle
    OrvexPenEmulatorPenHandle penHandle = 21;

    std::vector<OrvexPenEmulatorPenHandle> pens;
    std::vector<_OrvexPenEmulatorPenConnectionType> connections;
    std::vector<std::pair<std::string, uint32_t>> objects;
    std::string serial = "SER-1";
    std::string json = "{\"a\":1}";
    std::vector<char> binary;
    uint16_t pid = 0x1234;
    uint16_t vid = 0x5678;
    bool flag = false;

    // What the last SetEventHandlers registered.
    OrvexPenEmulatorPenEventCallback penCreated = nullptr;
    OrvexPenEmulatorPenEventCallback penForgotten = nullptr;
    void* context = nullptr;

    // Buffers and arrays handed out and not given back yet.
    int outstanding = 0;
};

// Cleared at the start of each test.
State& Fake();
void Reset();

} // namespace FakeEmulatorLibrary
