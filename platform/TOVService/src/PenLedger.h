// The changes that go to the pen store: one at a time, from reading a pen to
// putting its change in the roster's memory, the store's write included, so
// that two changes of one pen never cross. Its turn is taken before the
// roster's lock and never while holding it; the loop thread never takes it.
#pragma once

#include <mutex>

#include "PenStore.h"

namespace OrvexTOV {

class PenLedger {
public:
    explicit PenLedger(PenStore& store)
        : store_(store)
    {
    }
    PenLedger(const PenLedger&) = delete;
    PenLedger& operator=(const PenLedger&) = delete;

    // Held while a change is read, written and put in memory.
    [[nodiscard]] std::unique_lock<std::mutex> Turn() { return std::unique_lock(turn_); }

    // Writes take a turn first; reads (an object's content) need none.
    PenStore& Store() { return store_; }

private:
    PenStore& store_;
    std::mutex turn_;
};

} // namespace OrvexTOV
