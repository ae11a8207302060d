// What streaming pens carry: their samples, checked again (the emulator half
// checked them, but a client may send anything), handed to the managers whose
// user may use the pen and to the sample sink, and the streams' beginnings
// and ends, which the sink is told of.
#include "PenRegistry.h"

#include <vector>

#include "PenMapping.h"
#include "PenSamples.h"
#include "RegistryCommon.h"

namespace OrvexTOV {

using Registry::Quoted;
using Wire::Status;

void Session::SendSamples(uint32_t pen, const pen_sample_t* samples, const bool*, size_t count)
{
    Wire::Writer writer(Wire::Kind::Event, static_cast<uint16_t>(Wire::Event::Samples), 0);
    std::string encoded;
    Wire::AppendSamples(encoded, samples, count);
    writer.U32(pen).U32(0).U32(static_cast<uint32_t>(count)).Raw(encoded);
    Send(writer.Finish());
}

void PenRegistry::SetSampleSink(std::shared_ptr<PenSampleSink> sink)
{
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

PenRegistry::Result PenRegistry::SendSamples(
    const Session& session, uint32_t penId, uint32_t count, std::string_view bytes)
{
    if (count > Wire::MaxSamplesPerBatch)
        return Result::Fail(Status::BadArgument,
            "a batch of " + std::to_string(count) + " samples is over the limit of "
                + std::to_string(Wire::MaxSamplesPerBatch));
    std::vector<pen_sample_t> samples(count);
    Wire::ReadSamples(bytes, samples.data(), count);

    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = FindOwned(session, penId, failure);
    if (pen == nullptr)
        return failure;
    if (!pen->Present())
        return Result::Fail(Status::NotPresent, "pen " + Quoted(pen->serial) + " is not attached");
    const auto stream = streams_.find(penId);
    if (!pen->streaming || stream == streams_.end())
        return Result::Fail(
            Status::Refused, "pen " + Quoted(pen->serial) + " is not streaming; switch its streaming on first");
    const std::optional<pen_sample_t>& last = stream->second.last;
    if (auto fault = Wire::BatchFault(samples.data(), count, last ? std::optional(last->T) : std::nullopt))
        return Result::Fail(Status::BadArgument, std::move(*fault));
    if (count == 0)
        return Result::Ok();

    // Transitions are what a manager that falls behind must still receive.
    std::unique_ptr<bool[]> transition(new bool[count]);
    for (uint32_t i = 0; i < count; ++i) {
        const pen_sample_t* before = i > 0 ? &samples[i - 1] : last ? &*last : nullptr;
        transition[i] = before == nullptr || Wire::IsTransition(*before, samples[i]);
    }
    stream->second.last = samples.back();
    for (Session* listener : sessions_)
        if (listener->role == Wire::Role::Manager && listener->samples && access_.MayUsePen(listener->peer, *pen))
            listener->SendSamples(penId, samples.data(), transition.get(), count);
    FollowMappingRight();
    FollowStylusRight(*pen, stream->second);
    if (stream->second.stylus)
        sink_->Samples(pen->serial, samples.data(), count);
    return Result::Ok();
}

void PenRegistry::UpdateStream(const PenRecord& pen)
{
    const bool streaming = pen.streaming && pen.Present();
    const auto it = streams_.find(pen.id);
    if (streaming == (it != streams_.end()))
        return;
    if (streaming) {
        FollowMappingRight();
        FollowStylusRight(pen, streams_.emplace(pen.id, Stream {}).first->second);
    } else {
        if (it->second.stylus && sink_)
            sink_->StreamStopped(pen.serial);
        streams_.erase(it);
    }
}

void PenRegistry::FollowStylusRight(const PenRecord& pen, Stream& stream)
{
    // Asked at the stream's start and again with every batch, so that a pen
    // whose owner's session stops being the active one loses its stylus.
    if (!sink_)
        return;
    const bool may = access_.MayDriveStylus(pen.owner);
    if (may == stream.stylus)
        return;
    stream.stylus = may;
    if (may)
        sink_->StreamStarted(pen.serial, pen.name, pen.owner);
    else
        sink_->StreamStopped(pen.serial);
}

void PenRegistry::FollowMappingRight()
{
    // The mapping is that of the person at the machine: once its sender's
    // user no longer is (another user's session became the active one), the
    // default applies, though the sender stays connected and the new user's
    // agent sets none. Asked before each batch is mapped, as the stylus right.
    if (mappingFrom_ == nullptr || access_.MaySetMapping(mappingFrom_->peer))
        return;
    mappingFrom_ = nullptr;
    if (mappingSink_)
        mappingSink_->MappingChanged(nullptr);
}

void PenRegistry::EndStream(const PenRecord& pen)
{
    const auto it = streams_.find(pen.id);
    if (it == streams_.end())
        return;
    if (it->second.stylus && sink_)
        sink_->StreamStopped(pen.serial);
    streams_.erase(it);
}

void PenRegistry::StartStreams()
{
    std::lock_guard lock(mutex_);
    for (const auto& [id, pen] : pens_)
        UpdateStream(pen);
}

void PenRegistry::EndStreams()
{
    std::lock_guard lock(mutex_);
    for (const auto& [id, pen] : pens_)
        EndStream(pen);
    streams_.clear();
}

void PenRegistry::SetMappingSink(std::shared_ptr<PenMappingSink> sink)
{
    std::lock_guard lock(mutex_);
    mappingSink_ = std::move(sink);
}

PenRegistry::Result PenRegistry::SetMapping(const Session& session, const std::optional<pen_library_mapping_t>& mapping)
{
    if (!access_.MaySetMapping(session.peer))
        return Result::Fail(Status::AccessDenied,
            "access denied: user " + std::to_string(session.peer.uid)
                + " has no active local session; only the user at the machine and root set the stylus mapping");
    if (mapping)
        if (auto fault = Wire::MappingFault(*mapping))
            return Result::Fail(Status::BadArgument, "the mapping's " + *fault);
    std::lock_guard lock(mutex_);
    if (!mapping) {
        // Withdraws only the caller's own mapping: another session's stays.
        if (mappingFrom_ != &session)
            return Result::Ok();
        mappingFrom_ = nullptr;
        if (mappingSink_)
            mappingSink_->MappingChanged(nullptr);
        return Result::Ok();
    }
    mappingFrom_ = &session;
    if (mappingSink_)
        mappingSink_->MappingChanged(&*mapping);
    return Result::Ok();
}

} // namespace OrvexTOV
