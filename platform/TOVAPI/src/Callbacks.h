// The application's callbacks of one pen manager or emulator while they run,
// so that ending it waits for them, and what each thread of the process waits
// for meanwhile, so that two that end each other from their callbacks are
// refused instead of waiting for ever.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace OrvexTOV {

class Callbacks {
public:
    Callbacks();
    Callbacks(const Callbacks&) = delete;
    Callbacks& operator=(const Callbacks&) = delete;

    // Runs `callback` as one of them, unless they ended; then not at all.
    template <typename Callback> void Run(Callback&& callback)
    {
        if (!Begin())
            return;
        struct Finished {
            Callbacks& callbacks;
            ~Finished() { callbacks.Finish(); }
        } finished { *this };
        std::forward<Callback>(callback)();
    }

    // No callback begins from now on, and those running on other threads
    // are waited for; one running on this thread is the caller's own and
    // goes on. False, with nothing ended, when that wait would never end: a
    // callback it would wait for is itself waiting, directly or through
    // others, for one that runs on this thread.
    bool End();

private:
    bool Begin();
    void Finish();

    // Under the process's one lock of callbacks (Callbacks.cpp).
    bool ended_ = false;
    std::vector<std::pair<std::thread::id, unsigned>> running_; // thread, calls deep
    std::condition_variable finished_;
    const uint64_t generation_; // ForkGeneration() where it was made

    friend struct CallbackWaits;
};

} // namespace OrvexTOV
