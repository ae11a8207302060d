// Pen passwords as libsodium password hashes (Argon2id, interactive limits).
#pragma once

#include <optional>
#include <string>

namespace OrvexTOV::Passwords {

// Prepares libsodium; false when it cannot run.
bool Initialize();

// The hash to store, or nullopt when hashing failed (out of memory).
std::optional<std::string> Hash(const std::string& password);

bool Verify(const std::string& hash, const std::string& password);

} // namespace OrvexTOV::Passwords
