// Makes sure the desktop's thumbnailer registry knows the preview generator
// for the platform's ink files: list the thumbnailer entries in the XDG data
// folders, and install ours for the user when none carries its identifier.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace QuickLook {

// The generator's identifier (a build setting); its entry is the file
// "<identifier>.thumbnailer".
extern const char* const GeneratorIdentifier;

// The thumbnailer registry: the user's data folder first, then the system's.
struct Registry {
    std::filesystem::path dataHome; // $XDG_DATA_HOME, or ~/.local/share
    std::vector<std::filesystem::path> dataDirs; // $XDG_DATA_DIRS, or /usr/local/share:/usr/share
};
Registry RegistryFromEnvironment();

// Lists the entries in every "thumbnailers" folder of `registry`; when none
// is "<identifier>.thumbnailer", writes that entry into the user's folder,
// naming `thumbnailer` as its program, and logs the registration. Ends
// quietly when a folder cannot be listed, the program does not exist or the
// entry cannot be written.
void EnsureGeneratorRegistered(
    const Registry& registry, const std::string& identifier, const std::filesystem::path& thumbnailer);

// The product's step: this session's registry, the generator's identifier
// and the thumbnailer installed beside the agent.
void RegisterGenerator();

} // namespace QuickLook
