#include "JsonText.h"

#include <json/json.h>

#include <memory>

namespace OrvexTOV {

bool IsJsonText(std::string_view bytes)
{
    if (bytes.empty() || bytes.find('\0') != std::string_view::npos)
        return false;
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    builder["strictRoot"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = false;
    builder["allowSpecialFloats"] = false;
    builder["stackLimit"] = 256;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    return reader->parse(bytes.data(), bytes.data() + bytes.size(), &value, &errors);
}

} // namespace OrvexTOV
