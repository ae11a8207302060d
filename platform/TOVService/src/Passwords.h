// Pen passwords as libsodium password hashes (Argon2id, interactive limits).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace OrvexTOV::Passwords {

// What one hash costs; the defaults are libsodium's interactive limits.
struct Cost {
    unsigned long long operations;
    size_t memory; // bytes
    Cost();
};

// Prepares libsodium; false when it cannot run.
bool Initialize();

// The hash to store, or nullopt when hashing failed (out of memory).
std::optional<std::string> Hash(const std::string& password, const Cost& cost = {});

bool Verify(const std::string& hash, const std::string& password);

} // namespace OrvexTOV::Passwords
