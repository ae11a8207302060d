// Callbacks: one lock for the process, so that a wait is checked against
// every other one as it begins; a wait that would close a circle is refused,
// so no circle of waits ever forms.
#include "Callbacks.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "ConnectionCore.h" // ForkGeneration

namespace OrvexTOV {

struct CallbackWaits {
    std::mutex mutex;
    // Each thread waiting in End, and for whose callbacks.
    std::map<std::thread::id, const Callbacks*> waiting;

    // Whether `me`, waiting for the callbacks of `target` on other threads,
    // would in the end wait for itself.
    bool Circle(const Callbacks& target, std::thread::id me) const
    {
        std::vector<std::thread::id> threads;
        for (const auto& [thread, depth] : target.running_)
            if (thread != me)
                threads.push_back(thread);
        std::set<std::thread::id> seen;
        while (!threads.empty()) {
            const std::thread::id thread = threads.back();
            threads.pop_back();
            if (thread == me)
                return true;
            if (!seen.insert(thread).second)
                continue;
            const auto wait = waiting.find(thread);
            if (wait == waiting.end())
                continue;
            for (const auto& [other, depth] : wait->second->running_)
                if (other != thread)
                    threads.push_back(other);
        }
        return false;
    }
};

namespace {

CallbackWaits& Waits()
{
    static CallbackWaits* waits = [] {
        auto* created = new CallbackWaits; // never destroyed: callbacks may run during exit
        // A child starts with the lock free and no thread waiting: the
        // waiting threads are its parent's.
        ::pthread_atfork([] { Waits().mutex.lock(); }, [] { Waits().mutex.unlock(); },
            [] {
                Waits().waiting.clear();
                Waits().mutex.unlock();
            });
        return created;
    }();
    return *waits;
}

} // namespace

Callbacks::Callbacks()
    : generation_(ForkGeneration())
{
    Waits();
}

bool Callbacks::Begin()
{
    const auto me = std::this_thread::get_id();
    std::lock_guard lock(Waits().mutex);
    if (ended_)
        return false;
    const auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& r) { return r.first == me; });
    if (it != running_.end())
        ++it->second;
    else
        running_.emplace_back(me, 1);
    return true;
}

void Callbacks::Finish()
{
    const auto me = std::this_thread::get_id();
    std::lock_guard lock(Waits().mutex);
    const auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& r) { return r.first == me; });
    if (it != running_.end() && --it->second == 0) {
        running_.erase(it);
        finished_.notify_all();
    }
}

bool Callbacks::End()
{
    const auto me = std::this_thread::get_id();
    CallbackWaits& waits = Waits();
    std::unique_lock lock(waits.mutex);
    // In a child (fork), the callbacks that were running are its parent's,
    // on threads it does not have.
    if (generation_ != ForkGeneration()) {
        ended_ = true;
        return true;
    }
    if (waits.Circle(*this, me))
        return false;
    ended_ = true;
    const auto othersDone
        = [&] { return std::all_of(running_.begin(), running_.end(), [&](const auto& r) { return r.first == me; }); };
    if (othersDone())
        return true;
    waits.waiting[me] = this;
    finished_.wait(lock, othersDone);
    waits.waiting.erase(me);
    return true;
}

} // namespace OrvexTOV
