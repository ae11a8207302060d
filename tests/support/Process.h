// Runs a program to its end, or in the background, with its standard output
// and error captured and its input given; for checking exact tool output.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace OrvexTest {

struct ProcessResult {
    int exitStatus = -1; // WEXITSTATUS for a normal exit, else -1
    int signal = 0; // the terminating signal, else 0
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string input; // written to standard input, then closed
    std::map<std::string, std::optional<std::string>> env; // set (value) or unset (nullopt) in the child
    std::chrono::milliseconds timeout { 30000 }; // killed with SIGKILL after it
};

// argv[0] is the program's path. Throws when it cannot be started.
ProcessResult Run(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program started in the background; its output goes to files read on demand.
class Background {
public:
    explicit Background(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~Background(); // SIGKILL and reap if still running
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int signal) const;
    void WriteInput(const std::string& text) const;
    void CloseInput();
    std::string Out() const;
    std::string Err() const;
    // Polls Out() (or Err()) until it contains `text`; false on timeout.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool err = false) const;
    // Waits for the end; nullopt on timeout (the process keeps running).
    std::optional<ProcessResult> Wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    std::string outPath_;
    std::string errPath_;
    bool reaped_ = false;
};

} // namespace OrvexTest
