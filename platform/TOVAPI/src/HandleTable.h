// The handles of one half of libOrvexTOVAPI: its owners (pen managers, or
// emulators) and the handles of the pens seen through them, one process-wide
// table per half, held around fork() so that a child never starts with one of
// its locks held.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace OrvexTOV {

// How a half numbers its handles. Never 0 in either; a number still in use
// is skipped after a wrap-around.
enum class Numbering {
    PerKind, // owners and pens counted apart: manager 1 and pen 1 may both exist
    Shared, // one count: no owner has the number of a pen
};

// What a pen handle stands for: one service pen id seen through one owner.
struct PenSlot {
    uint32_t owner = 0;
    uint32_t id = 0; // the service's
    uint32_t references = 0; // for halves that count them
};

// `Owner` has a `mutex`; the library takes the table's mutex before an
// owner's, never after.
template <typename Owner, Numbering numbering> class HandleTable {
public:
    using Pens = std::map<uint32_t, PenSlot>;

    std::mutex mutex; // guards everything below
    std::map<uint32_t, std::shared_ptr<Owner>> owners;
    Pens pens;

    // The process's one table of this kind, never destroyed: callbacks may
    // run during exit.
    static HandleTable& Instance()
    {
        static HandleTable* table = [] {
            auto* created = new HandleTable;
            ::pthread_atfork(&HoldForFork, &ReleaseAfterFork, &ReleaseAfterFork);
            return created;
        }();
        return *table;
    }

    std::shared_ptr<Owner> Find(uint32_t handle)
    {
        std::lock_guard lock(mutex);
        const auto it = owners.find(handle);
        return it == owners.end() ? nullptr : it->second;
    }

    // The rest under mutex.

    uint32_t Add(std::shared_ptr<Owner> owner)
    {
        const uint32_t handle = NewHandle(numbering == Numbering::Shared ? nextPen_ : nextOwner_, owners);
        owners[handle] = std::move(owner);
        return handle;
    }

    // The handle of pen `id` seen through `owner`: the same one as long as
    // it exists, a new one otherwise. `reference` counts one more reference.
    uint32_t PenFor(uint32_t owner, uint32_t id, bool reference)
    {
        const auto key = std::make_pair(owner, id);
        if (const auto it = index_.find(key); it != index_.end()) {
            if (reference)
                ++pens[it->second].references;
            return it->second;
        }
        const uint32_t handle = NewHandle(nextPen_, pens);
        pens[handle] = PenSlot { owner, id, reference ? 1u : 0u };
        index_[key] = handle;
        return handle;
    }

    typename Pens::iterator ErasePen(typename Pens::iterator pen)
    {
        index_.erase({ pen->second.owner, pen->second.id });
        return pens.erase(pen);
    }

    void ErasePen(uint32_t owner, uint32_t id)
    {
        if (const auto it = index_.find({ owner, id }); it != index_.end())
            ErasePen(pens.find(it->second));
    }

    void ErasePensOf(uint32_t owner)
    {
        for (auto pen = pens.begin(); pen != pens.end();)
            pen = pen->second.owner == owner ? ErasePen(pen) : std::next(pen);
    }

private:
    HandleTable() = default;

    template <typename Map> uint32_t NewHandle(uint32_t& next, const Map& inUse)
    {
        while (next == 0 || inUse.count(next) != 0
            || (numbering == Numbering::Shared && (owners.count(next) != 0 || pens.count(next) != 0)))
            ++next;
        return next++;
    }

    // Around fork(): the table and every owner are held, in the order the
    // library takes them.
    static void HoldForFork()
    {
        HandleTable& table = Instance();
        table.mutex.lock();
        for (auto& [handle, owner] : table.owners)
            owner->mutex.lock();
    }
    static void ReleaseAfterFork()
    {
        HandleTable& table = Instance();
        for (auto& [handle, owner] : table.owners)
            owner->mutex.unlock();
        table.mutex.unlock();
    }

    std::map<std::pair<uint32_t, uint32_t>, uint32_t> index_; // (owner, id) -> pen handle
    uint32_t nextOwner_ = 1;
    uint32_t nextPen_ = 1; // every handle's, with Numbering::Shared
};

} // namespace OrvexTOV
