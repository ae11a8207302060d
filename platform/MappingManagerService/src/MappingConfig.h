// The stylus mapping of a user, read from $XDG_CONFIG_HOME/orvex/stylus.conf
// (docs/stylus.md): "key = value" lines, '#' comments; what is not given
// keeps its default (the whole page, upright, linear pressure).
#pragma once

#include "OrvexTOVAPI.h"

#include <filesystem>
#include <string>
#include <vector>

namespace OrvexMappingManager {

// The file's path for this user.
std::filesystem::path MappingConfigPath();

// The mapping in `text`; `problems` gets a line for each value ignored.
pen_library_mapping_t ParseMappingConfig(const std::string& text, std::vector<std::string>& problems);

} // namespace OrvexMappingManager
