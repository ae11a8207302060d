// Pen samples on the wire: a fixed 40-byte little-endian record each, in the
// field order of pen_sample_t, and the checks both sides make of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvexTOVAPI.h"

namespace OrvexTOV::Wire {

inline constexpr size_t SampleSize = 40;
// The most samples one batch carries.
inline constexpr uint32_t MaxSamplesPerBatch = 4096;

// Appends `count` samples, encoded, to `out`.
void AppendSamples(std::string& out, const pen_sample_t* samples, size_t count);
// Decodes `count` samples from `bytes`, which holds count * SampleSize bytes.
void ReadSamples(std::string_view bytes, pen_sample_t* samples, size_t count);

// What is wrong with a sample, naming the field and its range, or nullopt.
// `earliest`: the time it may not go below (the sample before it in its stream).
std::optional<std::string> SampleFault(const pen_sample_t& sample, std::optional<uint64_t> earliest);

// The first fault of a batch, as "sample N: ..." (N from 0), or nullopt;
// `earliest` is the time of the stream's last sample before the batch.
std::optional<std::string> BatchFault(const pen_sample_t* samples, size_t count, std::optional<uint64_t> earliest);

// Whether `next` changes what a consumer must never miss: proximity, the
// tip switch, a button, the tool or the page.
bool IsTransition(const pen_sample_t& previous, const pen_sample_t& next);

} // namespace OrvexTOV::Wire
