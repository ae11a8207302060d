// Makes sure the system's QuickLook manager knows the generator for the
// platform's ink files: list the generators, and reset the list when ours is
// not among them.
#pragma once

#include <string>

namespace QuickLook {

// The generator's identifier (a build setting).
extern const char* const GeneratorIdentifier;

// Runs `tool` with "-m"; when it succeeds with a non-empty UTF-8 listing that
// lacks `identifier`, runs `tool` with "-r" and logs the registration. Ends
// quietly when the tool is missing or the listing is unusable. The agent
// passes the fixed tool path and the generator's identifier.
void EnsureGeneratorRegistered(const std::string& tool, const std::string& identifier);

// The product's step: the fixed tool and the generator's identifier.
void RegisterGenerator();

} // namespace QuickLook
