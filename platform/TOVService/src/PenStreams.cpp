// What streaming pens carry, as the roster sees it: a batch of samples is
// the pen's owners' to send and needs its pen attached and streaming; the
// hub (StreamHub.h) checks it against its stream and hands it on. A stream
// opens when its pen is attached and streaming and closes when either stops.
// The stylus mapping goes to the hub too.
#include "PenRoster.h"

#include "PenMapping.h"
#include "PenSamples.h"
#include "RosterCommon.h"

namespace OrvexTOV {

using Roster::Quoted;
using Wire::Status;

void PenClient::SendSamples(uint32_t, const std::string& frame, const pen_sample_t*, const bool*, size_t)
{
    Send(frame);
}

void PenRoster::SetSampleSink(std::shared_ptr<PenSampleSink> sink) { streams_.SetSampleSink(std::move(sink)); }

void PenRoster::SetMappingSink(std::shared_ptr<PenMappingSink> sink) { streams_.SetMappingSink(std::move(sink)); }

PenRoster::Result PenRoster::SendSamples(
    const PenClient& client, uint32_t penId, uint32_t count, std::string_view bytes)
{
    if (count > Wire::MaxSamplesPerBatch)
        return Result::Fail(Status::BadArgument,
            "a batch of " + std::to_string(count) + " samples is over the limit of "
                + std::to_string(Wire::MaxSamplesPerBatch));
    std::string serial;
    {
        std::lock_guard lock(mutex_);
        Result failure;
        const PenRecord* pen = FindOwned(client, penId, failure);
        if (pen == nullptr)
            return failure;
        if (!pen->Present())
            return Result::Fail(Status::NotPresent, "pen " + Quoted(pen->serial) + " is not attached");
        serial = pen->serial;
    }
    // The stream is open exactly while the pen is attached and streaming.
    std::string fault;
    switch (streams_.Feed(penId, bytes, count, fault)) {
    case StreamHub::Fed::Taken:
        return Result::Ok();
    case StreamHub::Fed::Faulty:
        return Result::Fail(Status::BadArgument, std::move(fault));
    case StreamHub::Fed::NotStreaming:
        break;
    }
    return Result::Fail(Status::Refused, "pen " + Quoted(serial) + " is not streaming; switch its streaming on first");
}

void PenRoster::UpdateStream(const PenRecord& pen)
{
    if (pen.streaming && pen.Present())
        streams_.Open(StreamedPen { pen.id, pen.serial, pen.name, pen.owner },
            pen.kernel ? StreamHub::Origin::Daemon : StreamHub::Origin::Client);
    else
        streams_.Close(pen.id);
}

void PenRoster::StartStreams()
{
    std::lock_guard lock(mutex_);
    for (const auto& [id, pen] : pens_)
        UpdateStream(pen);
}

void PenRoster::EndStreams()
{
    streams_.CloseAll();
    streams_.Drain();
}

PenRoster::Result PenRoster::SetMapping(const PenClient& client, const std::optional<pen_library_mapping_t>& mapping)
{
    if (!access_.MaySetMapping(client.peer))
        return Result::Fail(Status::AccessDenied,
            "access denied: user " + std::to_string(client.peer.uid)
                + " has no active local session; only the user at the machine and root set the stylus mapping");
    if (mapping)
        if (auto fault = Wire::MappingFault(*mapping))
            return Result::Fail(Status::BadArgument, "the mapping's " + *fault);
    streams_.SetMapping(client, mapping);
    return Result::Ok();
}

} // namespace OrvexTOV
