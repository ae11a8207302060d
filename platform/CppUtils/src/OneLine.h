// Keeps every log message on one line of its own: whatever a caller passes
// (a pen serial chosen by a client, say), control characters are written as
// visible escapes, so no text can end a line early or forge another one.
#pragma once

#include <string>
#include <string_view>

namespace Orvex::Logger::Detail {

// True when `text` holds a character that AppendOneLine escapes.
bool NeedsEscaping(std::string_view text) noexcept;

// Appends `text` to `out` with C0 controls and DEL as "\t", "\n", "\r" or
// "\xHH", and the Unicode line breakers (the C1 controls, among them NEL,
// and the line and paragraph separators) as "\uHHHH". Everything else,
// invalid UTF-8 included, is kept as it is.
void AppendOneLine(std::string& out, std::string_view text);

} // namespace Orvex::Logger::Detail
