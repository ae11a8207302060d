#include "Document.h"

#include <json/reader.h>
#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace Orvex::Logger::Detail {

bool ParseDocument(const char* data, std::size_t size, Json::Value& document, std::string* error)
{
    if (data == nullptr && size != 0)
        return false;
    // JSON text never holds a raw NUL, and the reader would take one for the end.
    if (size != 0 && std::memchr(data, '\0', size) != nullptr) {
        if (error != nullptr)
            *error = "the document holds a NUL byte";
        return false;
    }
    Json::CharReaderBuilder builder;
    // Strict: no comments, no duplicate names, nothing after the document, nesting bounded.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    try {
        // The reader throws when the nesting limit is exceeded.
        if (!reader->parse(data, data + size, &parsed, &errors)) {
            if (error != nullptr)
                *error = errors;
            return false;
        }
    } catch (const std::exception& e) {
        if (error != nullptr)
            *error = e.what();
        return false;
    }
    if (!parsed.isObject()) {
        if (error != nullptr)
            *error = "the document is not a JSON object";
        return false;
    }
    document.swap(parsed);
    return true;
}

bool ApplicationIDFromPropertyList(const char* data, std::size_t size, std::string& id)
{
    if (data == nullptr || size == 0 || size > std::numeric_limits<uint32_t>::max())
        return false;
    plist_t root = nullptr;
    plist_from_xml(data, static_cast<uint32_t>(size), &root); // returns nothing: test the node
    if (root == nullptr)
        return false;
    std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);

    if (plist_get_node_type(root) != PLIST_DICT)
        return false;
    plist_t item = plist_dict_get_item(root, "CFBundleIdentifier");
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING)
        return false;
    // Not plist_get_string_val: it asserts (and aborts) on a text holding a NUL.
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(item, &length);
    if (value == nullptr || length == 0 || std::memchr(value, '\0', static_cast<std::size_t>(length)) != nullptr)
        return false;
    std::string text(value, static_cast<std::size_t>(length));
    id = std::move(text);
    return true;
}

} // namespace Orvex::Logger::Detail
