// The reader of Desktop Entry files that the client check needs: the raw
// values of a few keys of the "Desktop Entry" group, and the conversions of a
// value to a string, a list, a boolean and a command line.
//
// It follows the key-file rules that desktop environments read these files
// by: a file with a line that is neither a group, a key=value pair nor a
// comment, a key before the first group, an invalid group or key name, or an
// "Encoding" other than UTF-8 in the first group, does not load; a key given
// twice takes its last value; values keep their trailing blanks; strings and
// lists must be UTF-8 and their escapes valid. A file holding a NUL byte is
// not text and does not load either.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvexSystem::DesktopEntry {

// `text` with its ASCII letters in lower case, as key-file and MIME type
// names are compared; other bytes stay.
std::string AsciiLower(std::string_view text);

// The raw values (views into the file's text) of the keys the check reads.
struct Group {
    std::optional<std::string_view> type, hidden, mimeType, tryExec, exec;
};

// The "Desktop Entry" group of `text`; nullopt when the file does not load.
// A file without that group loads with no value.
std::optional<Group> Read(std::string_view text);

// A string value with its escapes (\s \n \t \r \\) replaced; an unknown escape
// stays as it is, a backslash at the end goes. nullopt when it is not UTF-8.
std::optional<std::string> String(std::string_view raw);

// A list value: strings separated by ';' (a literal one written "\;"), the
// last one dropped when empty; nullopt when it is not UTF-8 or holds an
// unknown escape or a backslash at the end.
std::optional<std::vector<std::string>> StringList(std::string_view raw);

// "true" or "1", trailing blanks allowed; anything else is false.
bool Boolean(std::string_view raw);

// The words of a command line, quoted and escaped as a POSIX shell does
// (without expansions; '#' after a blank starts a comment); nullopt for
// unmatched quotes, a trailing backslash or no word at all.
std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line);

// What the client check needs of an entry file.
struct Application {
    bool visible = false; // it loads, its Type is "Application" and it is not Hidden
    std::vector<std::string> schemes; // of its x-scheme-handler MIME types, lower-case; only when visible
    std::string program; // TryExec, else the first word of Exec; may be empty; only when visible
};
Application Summarize(std::string_view text);

} // namespace OrvexSystem::DesktopEntry
