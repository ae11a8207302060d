// Where the logging facility keeps its registry, and how it reads the logging
// configuration that an executable carries: the JSON document in its ELF
// section "__logger_config" and the application ID (CFBundleIdentifier) from
// the XML property list in its section "__info_plist".
#pragma once

#include <boost/filesystem/path.hpp>
#include <json/value.h>

#include <string>

namespace Orvex::Logger::Platform {

// /var/lib/orvex/logger-registry, under $ORVEX_ROOT when that is set.
boost::filesystem::path GetRegistryPath();

// Reads the executable at `path`. True when it carries a logging
// configuration: `id` then holds its application ID and `config` the parsed
// document (a JSON object). False, leaving both untouched, for a missing
// path, anything but a regular file, a file that is not ELF or is truncated,
// a file without both sections, a property list without an ID, or a document
// that is not a JSON object.
bool GetApplicationIDAndEmbeddedConfig(const boost::filesystem::path& path, std::string& id, Json::Value& config);

} // namespace Orvex::Logger::Platform
