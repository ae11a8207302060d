#include "AsRoot.h"
#include "NotificationObserver.h"
#include "PrivateBus.h"
#include "Process.h"
#include "Sandbox.h"

#include "OrvexTOVAPI.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string Daemon = ORVEX_BIN_DIR "/orvexkelvod";
const std::string Rule = "====================================================================================";

// A stand-in for the service manager's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path)
        : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        timeval timeout { 5, 0 };
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NotifySocket() { ::close(fd_); }
    const fs::path& Path() const { return path_; }
    // The next message, or "" after 5 seconds.
    std::string Next() const
    {
        char buffer[512];
        ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
        return size > 0 ? std::string(buffer, size_t(size)) : std::string();
    }

private:
    fs::path path_;
    int fd_ = -1;
};

// A banner is one message, and every message one line: its line feeds are escaped.
std::string BannerStart() { return "\\n" + Rule + "\\nOrvex Kelvo Core Daemon (version 6258, built '"; }

} // namespace

TEST(TheDaemon, RefusesToStartUnlessRootAndCreatesNothing)
{
    OrvexTest::Sandbox sandbox;
    fs::permissions(sandbox.Root(), fs::perms::all); // the refused daemon could write here, and must not
    // Root starts it as nobody; anyone else is refused as themselves.
    auto result = ::geteuid() == 0
        ? OrvexTest::Run({ "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Daemon })
        : OrvexTest::Run({ Daemon });
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "Daemon designed to be launched only by root or using sudo\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs::is_empty(sandbox.Root()));
}

// One run of the daemon from its start to SIGTERM: the first check tells that
// no client is installed, installing one is told once, the pen service
// answers meanwhile, and the daemon ends in order with both banners logged.
TEST(TheDaemon, WatchesClientsHostsThePenServiceAndEndsOnSIGTERM)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root");
    OrvexTest::Sandbox sandbox;
    OrvexTest::PrivateBus bus;
    NotificationObserver observer;

    NotifySocket serviceManager(sandbox.Root() / "notify.sock");

    OrvexTest::ProcessOptions options;
    options.env["XDG_DATA_DIRS"] = std::nullopt;
    options.env["NOTIFY_SOCKET"] = std::nullopt;
    options.timeout = 60s;
    OrvexTest::ProcessOptions underServiceManager = options;
    underServiceManager.env["NOTIFY_SOCKET"] = serviceManager.Path().string();
    OrvexTest::Background daemon({ Daemon }, underServiceManager);
    EXPECT_EQ(serviceManager.Next(), "READY=1");

    auto first = observer.Next(8s);
    EXPECT_EQ(first, "OrvexKelvoCoreClientsDisappeared") << "within about 5 seconds of the start";

    // The pen service the daemon hosts answers on its socket under the scratch root.
    unsigned int manager = 0;
    ASSERT_EQ(PenLibraryCreatePenManager(&manager), PEN_LIBRARY_OK);
    EXPECT_EQ(PenLibrarySetApplicationIdentity(manager, "DaemonIntegrationTest"), PEN_LIBRARY_OK);
    EXPECT_EQ(PenLibraryInitPenManager(manager), PEN_LIBRARY_OK) << (PenLibraryGetLastErrorDetails() ?: "");
    EXPECT_EQ(PenLibraryDestroyPenManager(manager), PEN_LIBRARY_OK);

    // A second daemon in the same root cannot start its pen service: it ends,
    // in order and with status 0, and the first one keeps running.
    auto second = OrvexTest::Run({ Daemon }, options);
    EXPECT_EQ(second.exitStatus, 0);

    // A client application appears.
    fs::path program = sandbox.Under("/opt/client/bin/client");
    sandbox.WriteFile(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms(0755));
    sandbox.WriteFile(sandbox.Under("/usr/share/applications/org.example.Client.desktop"),
        "[Desktop Entry]\nType=Application\nName=Client\nExec=/opt/client/bin/client %u\n"
        "MimeType=x-scheme-handler/orvex-kelvo-core-client;\n");
    std::optional<std::string> next = observer.Next(8s);
    // A check may have run between the first notification and the installation.
    while (next == "OrvexKelvoCoreClientsDisappeared")
        next = observer.Next(8s);
    EXPECT_EQ(next, "OrvexKelvoCoreClientsAppeared");
    EXPECT_EQ(observer.Next(6s), std::nullopt) << "the next check, still finding the client, posts nothing";

    daemon.Signal(SIGTERM);
    auto result = daemon.Wait(10s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exitStatus, 0);
    EXPECT_EQ(result->signal, 0);
    EXPECT_EQ(serviceManager.Next(), "STOPPING=1");

    std::string log = OrvexTest::Sandbox::ReadFile(sandbox.Under("/Library/Logs/Orvex/orvexkelvod.log"));
    auto started = log.find(BannerStart());
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_NE(log.find("') started.\\n" + Rule), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to start TOV."), std::string::npos) << "the second daemon's failure\n" << log;
    auto stopped = log.rfind("') stopped.\\n" + Rule);
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(started, stopped);
    EXPECT_EQ(log.find("Got signal"), std::string::npos) << "level 4 lines stay out at the default level";
}
