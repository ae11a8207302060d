// A pen manager of another user for the samples tests: it streams a pen of
// its own, listens for every pen's samples, and when its input ends prints
// how many batches and samples of each pen reached it:
//   tov_sample_listener    (prints "ready" once it streams; stdin closed: "SERIAL BATCHES SAMPLES" lines)
// The pen it streams is MINE-<uid>; its last batch, sent after its input
// ended, is the marker that everything the service queued before has arrived.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "OrvexTOVAPI.h"

namespace {

std::mutex mutex;
std::condition_variable changed;
std::map<std::string, std::pair<unsigned, unsigned>> received; // serial -> batches, samples

void OnSamples(unsigned int pen, const pen_sample_t*, unsigned int count, unsigned int, void*)
{
    char* serial = nullptr;
    std::string name = PenLibraryGetSerial(pen, &serial) == PEN_LIBRARY_OK ? serial : "?";
    PenLibraryFreeString(serial);
    std::lock_guard lock(mutex);
    auto& [batches, samples] = received[name];
    ++batches;
    samples += count;
    changed.notify_all();
}

int Fail(const char* what)
{
    const char* pen = PenLibraryGetLastErrorDetails();
    const char* emulator = OrvexPenEmulatorGetLastErrorDetails();
    std::fprintf(stderr, "%s failed: %s\n", what, pen ? pen : emulator ? emulator : "");
    return 1;
}

} // namespace

int main()
{
    const std::string mine = "MINE-" + std::to_string(::getuid());
    unsigned int manager = 0;
    if (PenLibraryCreatePenManager(&manager) || PenLibraryInitPenManager(manager)
        || PenLibrarySubscribeForSamples(manager, &OnSamples, nullptr))
        return Fail("the manager");
    OrvexPenEmulatorHandle emulator = 0;
    OrvexPenEmulatorPenHandle pen = 0;
    if (OrvexPenEmulatorCreate("listener", &emulator) || OrvexPenEmulatorCreatePen(emulator, mine.c_str(), 1, 1, &pen)
        || OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB))
        return Fail("the emulator");
    unsigned int* pens = nullptr;
    unsigned int count = 0;
    bool streaming = false;
    if (PenLibraryEnumeratePens(manager, &pens, &count))
        return Fail("listing");
    for (unsigned int i = 0; i < count; ++i) {
        char* serial = nullptr;
        if (PenLibraryGetSerial(pens[i], &serial) == PEN_LIBRARY_OK && mine == serial)
            streaming = PenLibraryPenStreamingSetEnabled(pens[i], true) == PEN_LIBRARY_OK;
        PenLibraryFreeString(serial);
    }
    PenLibraryFreeArray(pens);
    if (!streaming)
        return Fail("streaming");
    pen_sample_t sample {};
    sample.proximity = 1;
    sample.T = 1;
    if (OrvexPenEmulatorPenSendSamples(pen, &sample, 1))
        return Fail("sending");
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) { }
    sample.T = 2;
    if (OrvexPenEmulatorPenSendSamples(pen, &sample, 1))
        return Fail("sending");
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return received[mine].first >= 2; });
    for (const auto& [serial, counts] : received)
        std::printf("%s %u %u\n", serial.c_str(), counts.first, counts.second);
    return 0;
}
