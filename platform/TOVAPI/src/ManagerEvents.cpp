// A pen manager's events: the service's events and samples handed to the
// application's callbacks on the connection's event thread, the
// subscriptions for them, and the reconnection after a lost connection.
#include "OrvexTOVAPI.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ManagerHandles.h"
#include "PenMapping.h"
#include "PenSamples.h"

using namespace OrvexTOV;
using namespace OrvexTOV::Managers;

namespace {

// Service events of one manager, on its connection's event thread; the
// replica has taken them already, and passed on only those a callback reports.
void Lost(unsigned int managerHandle, bool hungUp);

// Reports each pen to the manager's callback `which` (available or
// unavailable), read afresh for each pen, since a callback may subscribe anew.
void ReportPens(unsigned int managerHandle, Manager& manager, const std::vector<uint32_t>& pens,
    pen_library_pen_callback_t Manager::*which)
{
    for (uint32_t pen : pens) {
        const unsigned int handle = HandleFor(managerHandle, pen);
        pen_library_pen_callback_t callback;
        void* context;
        {
            std::lock_guard lock(manager.mutex);
            callback = manager.*which;
            context = manager.context;
        }
        if (callback != nullptr)
            manager.callbacks.Run([&] { callback(handle, context); });
    }
}

void Dispatch(unsigned int managerHandle, const Wire::Message& event)
{
    if (event.code == Connection::LostEvent) {
        Lost(managerHandle, event.body == "\1");
        return;
    }
    const auto manager = FindManager(managerHandle);
    if (!manager)
        return;
    Wire::Reader in(event.body);
    const uint32_t pen = in.U32();
    if (!in.Ok())
        return;
    const unsigned int handle = HandleFor(managerHandle, pen);
    pen_library_pen_callback_t penCallback = nullptr;
    pen_library_notification_callback_t notification = nullptr;
    pen_library_samples_callback_t samples = nullptr;
    void* context;
    {
        std::lock_guard lock(manager->mutex);
        context = manager->context;
        switch (static_cast<Wire::Event>(event.code)) {
        case Wire::Event::PenAvailable:
            penCallback = manager->penAvailable;
            break;
        case Wire::Event::PenUnavailable:
            penCallback = manager->penUnavailable;
            break;
        case Wire::Event::PenChanged:
            penCallback = manager->penChanged;
            break;
        case Wire::Event::Notification:
            notification = manager->notification;
            break;
        case Wire::Event::Samples:
            samples = manager->samples;
            context = manager->samplesContext;
            break;
        default:
            return;
        }
    }
    if (samples != nullptr) {
        const uint32_t coalesced = in.U32();
        const uint32_t count = in.U32();
        const std::string_view bytes = in.Rest();
        if (!in.Ok() || count > Wire::MaxSamplesPerBatch || bytes.size() != size_t(count) * Wire::SampleSize)
            return;
        // The event thread's batches share one buffer, taken for the call so
        // that a batch dispatched from within the callback gets one of its
        // own; one kept after a batch far larger than a stream's is let go.
        constexpr size_t KeptSamples = 256;
        static thread_local std::vector<pen_sample_t> spare;
        std::vector<pen_sample_t> batch = std::move(spare);
        if (batch.size() < count)
            batch.resize(count);
        Wire::ReadSamples(bytes, batch.data(), count);
        manager->callbacks.Run([&] { samples(handle, batch.data(), count, coalesced, context); });
        if (batch.capacity() <= KeptSamples)
            spare = std::move(batch);
    } else if (penCallback != nullptr) {
        manager->callbacks.Run([&] { penCallback(handle, context); });
    } else if (notification != nullptr) {
        const uint8_t type = in.U8();
        const std::string data = in.Bytes();
        if (in.Done())
            manager->callbacks.Run([&] {
                notification(handle, static_cast<pen_notification_type_t>(type), data.data(),
                    static_cast<unsigned int>(data.size()), context);
            });
    }
}

// On the lost connection's event thread, after its last event: every pen
// the manager knew becomes unavailable. When the service hung up (it stopped
// or restarted), the manager then connects again, waiting longer after each
// failure up to MostReconnectDelay, until it is back or destroyed. Back, it
// asks for what it was subscribed to, reports the pens present as available,
// and only then lets the new connection's events through. Calls made
// meanwhile fail with 5 (the lost connection's). A connection closed here (a
// reply timeout, too many events waiting, a malformed frame) stays closed.
void Lost(unsigned int managerHandle, bool hungUp)
{
    const auto manager = FindManager(managerHandle);
    if (!manager)
        return;
    std::shared_ptr<PenReplica> lost;
    std::string identity;
    {
        std::lock_guard lock(manager->mutex);
        if (manager->destroyed || !manager->replica)
            return;
        lost = manager->replica;
        identity = manager->identity;
    }
    ReportPens(managerHandle, *manager, lost->Present(), &Manager::penUnavailable);
    if (!hungUp)
        return;
    std::chrono::milliseconds delay = FirstReconnectDelay;
    for (;;) {
        {
            std::unique_lock lock(manager->mutex);
            if (manager->wake.wait_for(lock, delay, [&] { return manager->destroyed; }))
                return;
        }
        delay = std::min<std::chrono::milliseconds>(delay * 2, MostReconnectDelay);
        auto replica = std::make_shared<PenReplica>([managerHandle](uint32_t pen) { DropHandle(managerHandle, pen); });
        // The pens of the snapshot, in its order, for their callbacks; filled
        // by the reading role before Open returns.
        auto snapshot = std::make_shared<std::vector<uint32_t>>();
        auto gate = std::make_shared<Gate>();
        const uint64_t changes = PenChangesMade();
        CallError error;
        auto connection = Connection::Open(Wire::Role::Manager, identity, Wire::HelloReplica,
            FilterFor(manager, replica, snapshot), error, nullptr, HandlerFor(managerHandle, gate));
        if (!connection)
            continue;
        bool subscribed, samples;
        std::vector<uint32_t> posting;
        std::shared_ptr<Connection> gone; // closed outside the lock
        {
            std::lock_guard lock(manager->mutex);
            if (manager->destroyed) {
                gate->Open(false);
                return;
            }
            gone = std::exchange(manager->connection, connection);
            manager->replica = replica;
            manager->syncedAt = changes;
            if (manager->gate)
                manager->gate->Open();
            manager->gate = gate;
            subscribed = manager->subscribed;
            samples = manager->samples != nullptr;
            // Posting ends with a pen that left while the service was away.
            for (auto it = manager->posting.begin(); it != manager->posting.end();) {
                if (std::find(snapshot->begin(), snapshot->end(), *it) == snapshot->end()) {
                    it = manager->posting.erase(it);
                } else {
                    posting.push_back(*it);
                    ++it;
                }
            }
        }
        // A failure here loses the new connection too: its own event thread
        // starts over once the gate opens.
        Reply reply;
        CallError ignored;
        Wire::Writer on;
        on.Bool(true);
        const std::string fields = on.TakeFields();
        if (subscribed)
            connection->Call(Wire::Op::Subscribe, fields, reply, ignored);
        if (samples)
            connection->Call(Wire::Op::SubscribeSamples, fields, reply, ignored);
        // Before the pens are reported: no notification of theirs is missed
        // from then on. One the service now refuses (its owner's session is
        // no longer the active one) stays off.
        for (uint32_t pen : posting) {
            Wire::Writer on;
            on.U32(pen).Bool(true);
            if (!connection->Call(Wire::Op::SetPosting, on.TakeFields(), reply, ignored)
                || reply.status != Wire::Status::Ok) {
                std::lock_guard lock(manager->mutex);
                manager->posting.erase(pen);
            }
        }
        ReportPens(managerHandle, *manager, *snapshot, &Manager::penAvailable);
        gate->Open();
        return;
    }
}

} // namespace

namespace OrvexTOV::Managers {

Connection::EventFilter FilterFor(std::weak_ptr<Manager> manager, std::shared_ptr<PenReplica> replica,
    std::shared_ptr<std::vector<uint32_t>> snapshot)
{
    return [manager = std::move(manager), replica = std::move(replica), snapshot = std::move(snapshot)](
               const Wire::Message& event, bool beforeGreeting) {
        const auto verdict = replica->Apply(event, beforeGreeting);
        if (verdict == Connection::Verdict::Malformed)
            return verdict;
        if (beforeGreeting && snapshot && event.code == static_cast<uint16_t>(Wire::Event::PenAvailable)) {
            Wire::Reader in(event.body);
            snapshot->push_back(in.U32());
        }
        if (!beforeGreeting && event.code == static_cast<uint16_t>(Wire::Event::PenUnavailable)) {
            Wire::Reader in(event.body);
            const uint32_t pen = in.U32();
            if (const auto alive = manager.lock(); alive && in.Ok()) {
                std::lock_guard lock(alive->mutex);
                alive->posting.erase(pen);
            }
        }
        return verdict;
    };
}

Connection::EventHandler HandlerFor(unsigned int managerHandle, std::shared_ptr<Gate> gate)
{
    return [managerHandle, gate](const Wire::Message& event) {
        if (gate && !gate->Wait())
            return;
        Dispatch(managerHandle, event);
    };
}

} // namespace OrvexTOV::Managers

extern "C" {

pen_library_err_t PenLibrarySubscribeForEvents(unsigned int managerHandle, pen_library_pen_callback_t penAvailable,
    pen_library_pen_callback_t penUnavailable, pen_library_notification_callback_t notification,
    pen_library_pen_callback_t penChanged, void* context)
{
    lastError.Clear();
    std::shared_ptr<Manager> manager;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<PenReplica> replica;
    if (const pen_library_err_t code = InitialisedManager(managerHandle, manager, connection, replica))
        return code;
    {
        std::lock_guard lock(manager->mutex);
        manager->penAvailable = penAvailable;
        manager->penUnavailable = penUnavailable;
        manager->notification = notification;
        manager->penChanged = penChanged;
        manager->context = context;
        manager->subscribed = true;
    }
    Wire::Writer fields;
    fields.Bool(true);
    Reply reply;
    return Call(*connection, Wire::Op::Subscribe, fields.TakeFields(), reply);
}

pen_library_err_t PenLibrarySubscribeForSamples(
    unsigned int managerHandle, pen_library_samples_callback_t callback, void* context)
{
    lastError.Clear();
    std::shared_ptr<Manager> manager;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<PenReplica> replica;
    if (const pen_library_err_t code = InitialisedManager(managerHandle, manager, connection, replica))
        return code;
    {
        std::lock_guard lock(manager->mutex);
        manager->samples = callback;
        manager->samplesContext = context;
    }
    Wire::Writer fields;
    fields.Bool(callback != nullptr);
    Reply reply;
    return Call(*connection, Wire::Op::SubscribeSamples, fields.TakeFields(), reply);
}

pen_library_err_t PenLibrarySetMapping(unsigned int managerHandle, const pen_library_mapping_t* mapping)
{
    lastError.Clear();
    if (mapping != nullptr)
        if (auto fault = Wire::MappingFault(*mapping))
            return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "the mapping's " + *fault);
    std::shared_ptr<Manager> manager;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<PenReplica> replica;
    if (const pen_library_err_t code = InitialisedManager(managerHandle, manager, connection, replica))
        return code;
    Wire::Writer fields;
    fields.Bool(mapping != nullptr);
    if (mapping != nullptr)
        Wire::WriteMapping(fields, *mapping);
    Reply reply;
    return Call(*connection, Wire::Op::SetMapping, fields.TakeFields(), reply);
}

} // extern "C"
