// The five pen tools in a hostile process environment: started with standard
// descriptors closed, each behaves as with /dev/null and sends the pen service
// nothing but its own requests; against a service that takes the connection
// and never answers, each ends with its usual failure line for "Timed out".
#include "PenServiceHost.h"
#include "Process.h"
#include "Sandbox.h"
#include "TovService.h"

#include <OrvexTOVAPI.h>

#include "Frame.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The slash in the result makes the shell in RunRow start exactly this file, with no search
// through PATH.
std::string ToolPath(const std::string& tool) { return std::string(ORVEX_BIN_DIR) + "/" + tool; }

int Listen(const std::filesystem::path& path)
{
    // bind creates the socket file but not the directories above it, so these must exist first.
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The size must be strictly less than sun_path, because strcpy below also writes a terminating
    // null byte.
    if (fd < 0 || path.string().size() >= sizeof address.sun_path)
        throw std::runtime_error("cannot make a socket at " + path.string());
    std::strcpy(address.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0)
        throw std::runtime_error("cannot listen at " + path.string());
    return fd;
}

// Returns a descriptor the caller must close, or -1 on failure. Pump treats -1 as a service that
// is gone and just drops its client.
int Connect(const std::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Accepts on `path` until destroyed; `serve` runs on a thread of its own for
// every connection.
class Listener {
public:
    // Listen finishes before the thread starts, so a client can connect as soon as the constructor
    // returns, and a failure to listen throws while there is no thread to join.
    Listener(const std::filesystem::path& path, std::function<void(int client)> serve)
        : fd_(Listen(path))
        , serve_(std::move(serve))
        , thread_([this] { Run(); })
    {
    }
    ~Listener()
    {
        // The order matters: once the accepting thread is joined, nothing can add to served_, so
        // the loop below can walk it without a lock. Joining the served threads waits for every
        // callback to return, so a `serve` that never ends would hold the destructor for good.
        stop_ = true;
        thread_.join();
        for (auto& served : served_)
            served.join();
        ::close(fd_);
    }

private:
    void Run()
    {
        while (!stop_) {
            pollfd ready { fd_, POLLIN, 0 };
            // The 20 ms limit lets the loop look at stop_ again when no client comes; a blocking
            // accept would leave the destructor waiting for a connection.
            if (::poll(&ready, 1, 20) != 1)
                continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                served_.emplace_back([this, client] { serve_(client); });
        }
    }

    int fd_;
    std::function<void(int)> serve_;
    std::atomic<bool> stop_ { false };
    // Touched by the accepting thread alone until the destructor has joined it. Finished threads
    // stay here, still joinable, until then.
    std::vector<std::thread> served_;
    // Must stay the last member: members are initialised in order of declaration, and Run uses all
    // the others from its first moment.
    std::thread thread_;
};

// Passes every connection on to the real service, keeping what each client sent.
class RecordingProxy {
public:
    RecordingProxy(const std::filesystem::path& path, std::filesystem::path service)
        : service_(std::move(service))
        , listener_(path, [this](int client) { Pump(client); })
    {
    }

    // What clients sent that is not a whole, well-formed request: empty when all is well.
    std::string Stray()
    {
        // Pump threads add to streams_ while the test thread reads it. Streams are never removed,
        // so each call checks everything recorded so far, and a fault once found is reported by
        // later calls too.
        std::lock_guard lock(mutex_);
        for (const std::string& stream : streams_) {
            // A fresh decoder for each connection, so that an unfinished frame at the end of one
            // stream is not completed by the start of the next.
            OrvexTOV::Wire::FrameDecoder decoder;
            decoder.Feed(stream.data(), stream.size());
            while (auto message = decoder.Next())
                if (message->kind != OrvexTOV::Wire::Kind::Request)
                    return "a frame that is not a request";
            if (decoder.Failed())
                return decoder.Error();
            if (decoder.Buffered() != 0)
                return std::to_string(decoder.Buffered()) + " bytes after the last frame";
        }
        return {};
    }

private:
    void Pump(int client)
    {
        // If the service cannot be reached, the loop is skipped, the client is closed and an empty
        // stream is recorded, which Stray accepts.
        const int service = Connect(service_);
        std::string sent;
        char buffer[65536];
        pollfd ends[2] = { { client, POLLIN, 0 }, { service, POLLIN, 0 } };
        while (service >= 0 && ::poll(ends, 2, -1) > 0) {
            // One end is served per turn, the client first; data waiting at the service makes the
            // next poll return at once. POLLHUP counts as readable so that read can return 0 and
            // end the loop.
            const bool fromClient = (ends[0].revents & (POLLIN | POLLHUP)) != 0;
            const int from = fromClient ? client : service;
            const ssize_t n = ::read(from, buffer, sizeof buffer);
            if (n <= 0)
                break;
            // Recorded before it is forwarded, so the bytes are kept even if the service has
            // already closed.
            if (fromClient)
                sent.append(buffer, size_t(n));
            // Without MSG_NOSIGNAL, writing to an end that has closed would raise SIGPIPE and kill
            // the whole test process.
            if (::send(fromClient ? service : client, buffer, size_t(n), MSG_NOSIGNAL) != n)
                break;
        }
        ::close(client);
        if (service >= 0)
            ::close(service);
        // Stored only when the connection is over, so Stray decodes a client's bytes as one
        // complete stream.
        std::lock_guard lock(mutex_);
        streams_.push_back(std::move(sent));
    }

    std::filesystem::path service_;
    std::mutex mutex_;
    std::vector<std::string> streams_;
    // Declared last so that it is destroyed first: its destructor joins the Pump threads, which
    // still use the mutex and the streams.
    Listener listener_;
};

struct Row {
    std::string tool;
    std::vector<std::string> arguments;
    std::string redirections; // as the shell writes them
    std::string input;
    std::optional<std::string> out; // unchecked when standard output is closed
    int status;
};

std::string Described(const Row& row)
{
    std::string text = row.tool;
    for (const auto& argument : row.arguments)
        text += " '" + argument + "'";
    return text + " " + row.redirections;
}

OrvexTest::ProcessResult RunRow(const Row& row, const std::map<std::string, std::optional<std::string>>& env = {})
{
    // Only the redirections are read as shell text. The tool path becomes $0 and the arguments
    // "$@", so they need no quoting: a row with "<&- 2>&-" runs exec "$0" "$@" <&- 2>&-. Because
    // of exec, the exit status is the tool's own.
    std::vector<std::string> argv { "/bin/sh", "-c", "exec \"$0\" \"$@\" " + row.redirections, ToolPath(row.tool) };
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
    OrvexTest::ProcessOptions options;
    options.input = row.input;
    options.env = env;
    // Set after the caller's variables so that it wins over them; the expected texts must not
    // depend on the locale of the machine.
    options.env["LC_ALL"] = "C";
    return OrvexTest::Run(argv, options);
}

class HostileEnvironment : public ::testing::Test {
protected:
    std::filesystem::path Socket() const { return sandbox_.Under("/var/run/orvex/tov.sock"); }

    OrvexTest::Sandbox sandbox_;
};

TEST_F(HostileEnvironment, ToolsWithClosedStandardDescriptorsSendTheServiceOnlyTheirRequests)
{
    TovServiceSettings settings = TovServiceSettings::Defaults();
    // The real service moves to another path, leaving the one from Socket() to the proxy, which
    // sits between the two.
    settings.socketPath = sandbox_.Under("/var/run/orvex/real.sock");
    OrvexTest::PenServiceHost host(settings);
    RecordingProxy proxy(Socket(), settings.socketPath);
    OrvexPenEmulatorHandle emulator = 0;
    OrvexPenEmulatorPenHandle pen = 0;
    ASSERT_EQ(OrvexPenEmulatorCreate("ToolSafetyTest", &emulator), 0);
    // The serial and the numbers 1 and 2 come back in the expected output below, as in "PEN-0001
    // (1, 2)", so change them together.
    ASSERT_EQ(OrvexPenEmulatorCreatePen(emulator, "PEN-0001", 1, 2, &pen), 0);
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);

    // The rows run in order against one service and one pen, so what one row changes is still in
    // effect for the next.
    const Row rows[] = {
        { "tov_notifications", {}, "<&-", "", "", 0 }, // no input: ends as at the end of input
        { "tov_notifications", { "PEN-0001" }, ">&-", "q", std::nullopt, 0 },
        { "tov_notifications", {}, "2>&-", "q", "", 0 },
        { "tov_streaming", { "enable", "PEN-0001" }, ">&-", "", std::nullopt, 0 },
        { "tov_streaming", { "disable", "PEN-0001" }, "2>&-", "", "streaming was disabled for pen PEN-0001\n", 0 },
        { "tov_protection", { "enum" }, ">&-", "", std::nullopt, 0 },
        { "tov_protection", { "enum" }, "<&- 2>&-", "", "PEN-0001: Unprotected\n", 0 },
        { "tov_enumerate", {}, ">&-", "", std::nullopt, 0 },
        { "tov_enumerate", {}, "<&- >&- 2>&-", "", std::nullopt, 0 },
        { "stylosim", { "list" }, ">&-", "", std::nullopt, 0 },
        { "stylosim", { "list" }, "<&- 2>&-", "", "PEN-0001 (1, 2)\n", 0 },
        { "stylosim", { "attach", "PEN-0001", "Bluetooth" }, "<&- >&- 2>&-", "", std::nullopt, 0 },
    };
    for (const Row& row : rows) {
        const auto result = RunRow(row);
        EXPECT_EQ(result.exitStatus, row.status) << Described(row) << "\n" << result.out << result.err;
        if (row.out) {
            EXPECT_EQ(result.out, *row.out) << Described(row);
        }
        // Checked after each row, so the first failure names the row that caused it.
        EXPECT_EQ(proxy.Stray(), "") << Described(row);
    }
    // Released while the proxy still exists. A Pump thread runs until one of its ends closes, so a
    // client connection left open here would keep the proxy's destructor waiting.
    OrvexPenEmulatorPenRelease(pen);
    OrvexPenEmulatorRelease(emulator);
}

TEST_F(HostileEnvironment, ToolsAgainstAServiceThatNeverAnswersEndWithTheirTimedOutLine)
{
    Listener silent(Socket(), [](int client) {
        // Takes the connection, reads nothing, answers nothing; let go when the client is.
        pollfd gone { client, POLLRDHUP, 0 };
        ::poll(&gone, 1, 30000);
        ::close(client);
    });
    const std::string details = "the TOV service at " + Socket().string() + " did not answer within 0.5 s";
    const std::string direct = "PenLibraryInitPenManager failed: 4\n";
    const Row rows[] = {
        { "tov_enumerate", {}, "", "", direct, 4 },
        { "tov_protection", { "enum" }, "", "", direct, 4 },
        { "tov_protection", { "unlock", "PEN-0001", "s3cret" }, "", "", direct, 4 },
        { "tov_streaming", { "enable", "PEN-0001" }, "", "", "Timed out (" + details + ")\n", 4 },
        { "tov_notifications", {}, "", "q", "Timed out (" + details + ")\n", 4 },
        { "stylosim", { "list" }, "", "", "Timed out (" + details + ")\n", 6 },
        { "stylosim", { "notify", "PEN-0001", "/dev/null" }, "", "", "Timed out (" + details + ")\n", 6 },
    };
    for (const Row& row : rows) {
        const auto result = RunRow(row, { { "ORVEX_TOV_REPLY_TIMEOUT", "0.5" } });
        EXPECT_EQ(result.out, *row.out) << Described(row);
        EXPECT_EQ(result.err, "") << Described(row);
        EXPECT_EQ(result.exitStatus, row.status) << Described(row);
    }

    // A timeout the variable cannot give falls back to the default of 30 s:
    // the tool is still waiting well after what the value would have meant.
    std::vector<std::unique_ptr<OrvexTest::Background>> waiting;
    for (const char* value : { "0", "-1", "1e-3", "0x1", "soon", "" }) {
        OrvexTest::ProcessOptions options;
        options.env["ORVEX_TOV_REPLY_TIMEOUT"] = value;
        waiting.push_back(
            std::make_unique<OrvexTest::Background>(std::vector<std::string> { ToolPath("tov_enumerate") }, options));
    }
    std::this_thread::sleep_for(1500ms);
    for (auto& tool : waiting)
        EXPECT_FALSE(tool->Wait(0ms).has_value()) << tool->Out();
}

} // namespace
