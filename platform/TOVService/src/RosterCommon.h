// What the pen roster's parts share: the result of one request and the
// helpers that word its failures. Private to the service.
#pragma once

#include <string>
#include <utility>

#include "PenRoster.h"

namespace OrvexTOV {

struct PenRoster::Result {
    Wire::Status status = Wire::Status::Ok;
    std::string details;
    bool malformed = false; // close the connection instead of answering

    static Result Ok() { return {}; }
    static Result Fail(Wire::Status status, std::string details) { return { status, std::move(details), false }; }
    static Result Malformed(std::string why) { return { Wire::Status::Protocol, std::move(why), true }; }
};

namespace Roster {

inline constexpr const char* LogContext = "TOV";

inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }

} // namespace Roster

} // namespace OrvexTOV
