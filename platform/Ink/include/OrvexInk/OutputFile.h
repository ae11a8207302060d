// Writing a file that a user named (a picture, a recorded document) without
// ever destroying what is there: only a regular file is replaced, whole or
// not at all, and a failed write leaves nothing behind.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace OrvexInk {

// Why an output file was not written; what() says why, without the path.
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Puts `bytes` at `path`: a new name, or a regular file the caller may
// write, replaced through a temporary file beside it (same mode and owner,
// synced, then renamed over it), so that the file is at every moment the
// old one or the new one. An empty file with one name is written in place
// (its caller may hold it open to read the bytes, as a thumbnail service
// does), and is empty again if that fails. A symbolic link is followed to such a file, and
// stays a link. Anything else (a directory, a device, a FIFO, a socket, a
// link to one of them or to nothing) is refused, and so is a file the
// caller may not write. On any failure, short writes, ENOSPC and EIO
// included, nothing is left but what was there before. Throws WriteError.
void WriteOutputFile(const std::string& path, std::string_view bytes);

} // namespace OrvexInk
