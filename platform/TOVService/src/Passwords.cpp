/*
 * Turns passwords into libsodium hash strings that carry their own salt and cost, so Verify needs
 * only the string and the candidate.
 */
#include "Passwords.h"

#include <sodium.h>

namespace OrvexTOV::Passwords {

Cost::Cost()
    : operations(crypto_pwhash_OPSLIMIT_INTERACTIVE)
    , memory(crypto_pwhash_MEMLIMIT_INTERACTIVE)
{
}

// sodium_init returns 1 when it has already run, so a repeated call still succeeds.
bool Initialize() { return sodium_init() >= 0; }

std::optional<std::string> Hash(const std::string& password, const Cost& cost)
{
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(), cost.operations, cost.memory) != 0)
        return std::nullopt;
    return std::string(hash);
}

bool Verify(const std::string& hash, const std::string& password)
{
    // An empty hash matches no password, not even an empty one.
    if (hash.empty())
        return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

} // namespace OrvexTOV::Passwords
