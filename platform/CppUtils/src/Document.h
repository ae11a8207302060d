// Parsing the two embedded items: the logging configuration document (a JSON
// object, taken byte for byte) and the application ID of an XML property list.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

namespace Orvex::Logger::Detail {

// The largest logging configuration (a document or a property list) the
// facility reads: a real one is a few kilobytes, anything far larger is not
// one and is refused before a byte of it is read.
constexpr std::size_t MaxDocumentSize = 1024 * 1024;

// True when [data, data + size) is one strict JSON object; `document` then holds it.
bool ParseDocument(const char* data, std::size_t size, Json::Value& document, std::string* error = nullptr);

// True when [data, data + size) is an XML property list whose dictionary has a
// non-empty text CFBundleIdentifier; `id` then holds it.
bool ApplicationIDFromPropertyList(const char* data, std::size_t size, std::string& id);

} // namespace Orvex::Logger::Detail
