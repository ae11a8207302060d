// For the benchmarks that run clients as other users against the pen
// service: their command lines through setpriv, the programs built here, and
// a process's memory as docs/benchmarks.md counts it.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace BenchUsers {

inline constexpr gid_t AccessGid = 100; // "users" plays the access group

// `command` as user `uid` (and group `uid`), a member of the access group or
// of no group at all.
inline std::vector<std::string> AsUser(uid_t uid, bool member, std::vector<std::string> command)
{
    std::vector<std::string> argv = { "/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
        "--regid=" + std::to_string(uid), member ? "--groups=" + std::to_string(AccessGid) : "--clear-groups", "--" };
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

inline std::string Bin(const std::string& tool) { return std::string(ORVEX_BIN_DIR) + "/" + tool; }

// A figure of a process's memory from its smaps_rollup, in KiB.
inline long MemoryKiB(pid_t pid, const std::string& field)
{
    // The first line names the address range; the figures follow, one a line.
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return 0;
}
// What docs/benchmarks.md counts as a process's memory.
inline long PrivateKiB(pid_t pid) { return MemoryKiB(pid, "Private_Clean") + MemoryKiB(pid, "Private_Dirty"); }
inline long ResidentKiB(pid_t pid) { return MemoryKiB(pid, "Rss"); }

} // namespace BenchUsers
