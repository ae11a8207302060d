// What the client check takes from a Desktop Entry file: whether it is a
// visible application, the URL schemes it handles and the program it runs.
// The file is read by GLib's key-file reader, as desktop environments read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace OrvexSystem::DesktopEntry {

// `text` with its ASCII letters in lower case, as key-file and MIME type
// names are compared; other bytes stay.
std::string AsciiLower(std::string_view text);

struct Application {
    bool visible = false; // it loads, its Type is "Application" and it is not Hidden
    std::vector<std::string> schemes; // of its x-scheme-handler MIME types, lower-case; only when visible
    std::string program; // TryExec, else the first word of Exec; may be empty; only when visible
};
Application Summarize(std::string_view text);

} // namespace OrvexSystem::DesktopEntry
