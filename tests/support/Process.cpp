/*
 * Starts a program with fork and execve, its output sent to two temporary files and its input fed
 * through a pipe. Because the output goes to files, a child cannot stall on an unread pipe, and
 * the text can be read again from the start at any time. Run is built on Background: it starts the
 * child, closes its input and waits, then kills it and waits once more if the time runs out. Once
 * Wait has reaped the child, the destructor no longer signals its pid.
 */
#include "Process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace OrvexTest {
namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// mkstemp creates the file and writes its real name into the pattern; the descriptor is closed
// because the child opens the file again by name.
std::string TempFile(const char* tag)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string("orvex-") + tag + "-XXXXXX")).string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    ::close(fd);
    return pattern;
}

// Only the field that applies is set: an exit with 3 gives exitStatus 3 and signal 0, a death by
// SIGKILL gives -1 and 9.
ProcessResult Decode(int status)
{
    ProcessResult result;
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

} // namespace

// A path that execve refuses does not throw here: the child writes the reason to its error file
// and exits with 127, which Wait then reports.
Background::Background(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    if (argv.empty())
        throw std::invalid_argument("empty argv");
    outPath_ = TempFile("out");
    errPath_ = TempFile("err");
    // Without close-on-exec the child would keep its own copy of the write end and never see the
    // end of its input; the dup2 copy on descriptor 0 does not inherit the flag.
    int inPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    // These pointers borrow the strings of argv, and execve needs the closing null pointer.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Its own session: a kill of the group reaches its children too, and
        // it has no controlling terminal (so sudo, say, never takes one over).
        ::setsid();
        // Ends with the test process however that ends (a crash, a timeout's
        // SIGKILL), so a failed test leaves nothing running.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        // A background job of a non-interactive shell ignores SIGINT and
        // SIGQUIT; the child gets the defaults and no blocked signals.
        for (int sig : { SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE })
            ::signal(sig, SIG_DFL);
        // The signal mask survives exec, so one blocked in the test would otherwise stay blocked
        // in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(inPipe[0], 0);
        int out = ::open(outPath_.c_str(), O_WRONLY | O_TRUNC);
        int err = ::open(errPath_.c_str(), O_WRONLY | O_TRUNC);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Done after the fork, so the test's own environment stays unchanged.
        for (const auto& [name, value] : options.env) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        ::execve(args[0], args.data(), environ);
        ::dprintf(2, "exec %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(inPipe[0]);
    stdinFd_ = inPipe[1];
    // Written before the constructor returns, and the pipe stays open afterwards until CloseInput
    // or the destructor.
    if (!options.input.empty())
        WriteInput(options.input);
}

Background::~Background()
{
    if (stdinFd_ >= 0)
        ::close(stdinFd_);
    // After setsid the child's pid is also its group's id, which the negative pid addresses; the
    // second kill reaches a child that has not got as far as setsid. A reaped pid may already
    // belong to another process, so it is left alone.
    if (!reaped_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove(outPath_, ignored);
    std::filesystem::remove(errPath_, ignored);
}

void Background::Signal(int signal) const { ::kill(pid_, signal); }

// SIGSTOP takes effect asynchronously, so the threads are polled until one full pass finds them
// all stopped. Nothing here sends SIGCONT, not even on a timeout.
bool Background::StopWholly(std::chrono::milliseconds timeout) const
{
    Signal(SIGSTOP);
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < deadline;) {
        bool stopped = true;
        for (const auto& task : std::filesystem::directory_iterator(tasks)) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The state follows the command's closing parenthesis: T for stopped.
            const auto end = line.rfind(')');
            // The command may itself contain spaces or parentheses, hence the search from the
            // right: in "1234 (a b) T 1" the last one is at 9 and the state at 11. A thread whose
            // line cannot be read counts as not stopped.
            stopped = stopped && end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T';
        }
        if (stopped)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void Background::WriteInput(const std::string& text) const
{
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part: if 4 of 10 bytes go, the next round offers the remaining 6.
        ssize_t n = ::write(stdinFd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // the child stopped reading; what it got is what it gets
        }
        done += static_cast<size_t>(n);
    }
}

void Background::CloseInput()
{
    if (stdinFd_ >= 0)
        ::close(stdinFd_);
    // Makes a second call harmless and keeps the destructor from closing a descriptor number since
    // reused.
    stdinFd_ = -1;
}

std::string Background::Out() const { return Slurp(outPath_); }
std::string Background::Err() const { return Slurp(errPath_); }

// The output is looked at once even with a timeout of zero.
bool Background::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool err) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if ((err ? Err() : Out()).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// A timeout of zero makes this a single check. Once it has returned a result the child is reaped,
// so a further call finds nothing to wait for and runs to its timeout.
std::optional<ProcessResult> Background::Wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            ProcessResult result = Decode(status);
            result.out = Out();
            result.err = Err();
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ProcessResult Run(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    Background child(argv, options);
    child.CloseInput();
    if (auto result = child.Wait(options.timeout))
        return *result;
    child.Signal(SIGKILL);
    auto result = child.Wait(std::chrono::seconds(5));
    if (!result)
        throw std::runtime_error("child did not end after SIGKILL");
    // The output gathered so far is kept; the note is added even if the child ended by itself just
    // before the signal.
    result->err += "\n[killed after timeout]";
    return *result;
}

} // namespace OrvexTest
