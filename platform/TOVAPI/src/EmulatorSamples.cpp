// The emulator half's pen samples: a batch is checked here first, so that a
// bad one is refused without a round trip, and again by the service, which
// alone knows whether the pen streams and the time of its last sample.
#include "OrvexTOVAPI.h"

#include <string>

#include "EmulatorHandles.h"
#include "PenSamples.h"

using namespace OrvexTOV;
using namespace OrvexTOV::Emulation;

extern "C" {

_OrvexPenEmulatorStatus OrvexPenEmulatorPenSendSamples(
    OrvexPenEmulatorPenHandle pen, const pen_sample_t* samples, size_t count)
{
    lastError.Clear();
    if (samples == nullptr && count > 0)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the samples pointer is null");
    if (count > Wire::MaxSamplesPerBatch)
        return Fail(OrvexPenEmulatorStatusBadArgument,
            "a batch of " + std::to_string(count) + " samples is over the limit of "
                + std::to_string(Wire::MaxSamplesPerBatch));
    if (auto fault = Wire::BatchFault(samples, count, std::nullopt))
        return Fail(OrvexPenEmulatorStatusBadArgument, std::move(*fault));
    Reply reply;
    return PenCall(
        pen, Wire::Op::SendSamples,
        [&](Wire::Writer& w) {
            std::string encoded;
            encoded.reserve(count * Wire::SampleSize);
            Wire::AppendSamples(encoded, samples, count);
            w.U32(static_cast<uint32_t>(count)).Raw(encoded);
        },
        reply);
}

} // extern "C"
