// Files named by a caller of the emulator half, read and written in the
// calling process with the caller's own rights.
#pragma once

#include <string>

namespace OrvexTOV::Emulation {

// The whole file, read as `cat` would (a pipe included), but never more than
// one byte over what an object may hold: a bigger file is refused unread.
bool ReadFile(const char* path, std::string& content, std::string& error);

// Replaces the regular file `path` (created if missing) with `content` as a
// whole: the bytes go to a temporary file beside it, which is synced and then
// renamed over it, so a failed write leaves the old file as it was. The new
// file keeps the old one's mode (and owner, where the caller may set it); a
// new file gets 0666 less the umask, as a shell's redirection would. What is
// not a regular file (a terminal, a pipe, /dev/null) is written in place,
// and so is a file whose directory the caller may not write to.
bool WriteFile(const char* path, const std::string& content, std::string& error);

} // namespace OrvexTOV::Emulation
