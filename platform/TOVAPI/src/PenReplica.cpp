/*
 * Keeps a map of pens by service id in step with the events of one connection. Apply decodes an
 * event completely before it touches the map, then answers whether the event is malformed, to be
 * kept silent or to be delivered to a callback. Present and Find read the same map under the same
 * mutex, so they see each event either wholly applied or not at all.
 */
#include "PenReplica.h"

#include <optional>

namespace OrvexTOV {

Connection::Verdict PenReplica::Apply(const Wire::Message& event, bool snapshot)
{
    using Verdict = Connection::Verdict;
    Wire::Reader in(event.body);
    const uint32_t id = in.U32();
    switch (static_cast<Wire::Event>(event.code)) {
    case Wire::Event::PenAvailable:
    case Wire::Event::PenChanged: {
        const bool available = event.code == static_cast<uint16_t>(Wire::Event::PenAvailable);
        Wire::PenAttributes attributes = Wire::ReadAttributes(in);
        // Only PenChanged carries this trailing flag. Reading it from a PenAvailable body would
        // run past the end and make the event malformed.
        const bool quiet = available ? false : in.Bool();
        if (!in.Done())
            return Verdict::Malformed;
        std::lock_guard lock(mutex_);
        // Creates the entry for a new id and reuses it for a pen that comes back.
        Pen& pen = pens_[id];
        pen.state = State::Present;
        pen.attributes = std::move(attributes);
        return snapshot || quiet ? Verdict::Keep : Verdict::Deliver;
    }
    case Wire::Event::PenUnavailable: {
        const uint8_t why = in.U8();
        if (!in.Done() || why > static_cast<uint8_t>(Wire::PenGone::Forgotten))
            return Verdict::Malformed;
        // Carried out of the locked block, so that dropped_ can take other locks. The 1025th id in
        // the queue pushes out the first.
        std::optional<uint32_t> oldest;
        bool wasPresent = false;
        {
            std::lock_guard lock(mutex_);
            const auto it = pens_.find(id);
            // A pen this manager never saw present has no handle to answer for.
            if (it == pens_.end())
                return Verdict::Keep;
            wasPresent = it->second.state == State::Present;
            const bool forgotten = why == static_cast<uint8_t>(Wire::PenGone::Forgotten);
            // The state check keeps a repeated event from queueing the same id twice.
            if (forgotten && it->second.state != State::Forgotten)
                forgotten_.push_back(id);
            it->second.state = forgotten ? State::Forgotten : State::Absent;
            // Only the serial is still needed, for the errors about the pen.
            std::string serial = std::move(it->second.attributes.serial);
            it->second.attributes = {};
            it->second.attributes.serial = std::move(serial);
            // The service never gives a forgotten pen's id again.
            if (forgotten_.size() > ForgottenKept) {
                oldest = forgotten_.front();
                forgotten_.pop_front();
                pens_.erase(*oldest);
            }
        }
        if (oldest && dropped_)
            dropped_(*oldest);
        // A pen that goes absent and is later forgotten is reported once, when it stops being
        // present.
        return wasPresent && !snapshot ? Verdict::Deliver : Verdict::Keep;
    }
    default:
        return Verdict::Deliver; // notifications and whatever comes later pass on unchanged
    }
}

std::vector<uint32_t> PenReplica::Present() const
{
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> ids;
    ids.reserve(pens_.size());
    for (const auto& [id, pen] : pens_)
        if (pen.state == State::Present)
            ids.push_back(id);
    return ids;
}

PenReplica::State PenReplica::Find(
    uint32_t id, const std::function<void(const Wire::PenAttributes&)>& read, std::string& serial) const
{
    std::lock_guard lock(mutex_);
    const auto it = pens_.find(id);
    if (it == pens_.end())
        return State::Unknown;
    // `read` runs with the mutex held, so it must not call back into this replica.
    if (it->second.state == State::Present)
        read(it->second.attributes);
    else
        serial = it->second.attributes.serial;
    return it->second.state;
}

} // namespace OrvexTOV
