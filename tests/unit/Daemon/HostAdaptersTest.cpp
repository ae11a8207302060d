#include "OrvexSystem/Dispatch.h"
#include "OrvexSystem/RunLoop.h"
#include "OrvexSystem/SystemNotification.h"

#include "BusAddress.h"
#include "BusConnection.h"
#include "NotificationObserver.h"
#include "PrivateBus.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef> // offsetof
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(ARunLoop, ReturnsOnceStoppedEvenWhenTheStopCameFirst)
{
    // One loop serves both halves: the first Run has to use up the early stop, or the second would
    // return at once and fail the time check.
    OrvexSystem::RunLoop loop;
    loop.Stop();
    loop.Run(); // would hang if the early stop were lost

    auto stopper = std::async(std::launch::async, [&loop] {
        std::this_thread::sleep_for(20ms);
        loop.Stop();
    });
    auto start = std::chrono::steady_clock::now();
    loop.Run();
    // The stopper's 20 ms may begin slightly before the clock is read, hence the lower bound of 15
    // ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms) << "Run must block until stopped";
}

TEST(TheGlobalQueue, RunsJobsConcurrentlyOffTheCallingThread)
{
    // Two jobs that each wait for the other finish only when they run at the same time.
    std::promise<void> firstRuns, secondRuns;
    std::promise<std::thread::id> done;
    OrvexSystem::Dispatch::Async([&] {
        firstRuns.set_value();
        secondRuns.get_future().wait();
        done.set_value(std::this_thread::get_id());
    });
    OrvexSystem::Dispatch::Async([&] {
        firstRuns.get_future().wait();
        secondRuns.set_value();
    });
    auto result = done.get_future();
    // On a queue that runs one job at a time, the first job would wait for secondRuns forever, and
    // this wait would time out. The check is fatal because result.get() would then block.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_NE(result.get(), std::this_thread::get_id());
}

TEST(ASystemNotification, ReachesObserversAndSurvivesTheBusGoingAwayAndComingBack)
{
    {
        OrvexTest::PrivateBus bus;
        // Declared after the bus so that it is destroyed first, and before any post because a
        // signal is not kept for later subscribers.
        NotificationObserver observer;
        EXPECT_TRUE(OrvexSystem::PostSystemNotification("OrvexKelvoCoreClientsAppeared"));
        EXPECT_EQ(observer.Next(), "OrvexKelvoCoreClientsAppeared");
        EXPECT_TRUE(OrvexSystem::PostSystemNotification("OrvexKelvoCoreClientsDisappeared"));
        EXPECT_EQ(observer.Next(), "OrvexKelvoCoreClientsDisappeared");
    }

    // No bus: the post is dropped, quickly and quietly.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orvex-test-bus", 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(OrvexSystem::PostSystemNotification("OrvexKelvoCoreClientsDisappeared"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

    // A new bus: the poster connects again.
    OrvexTest::PrivateBus bus;
    NotificationObserver observer;
    EXPECT_TRUE(OrvexSystem::PostSystemNotification("OrvexKelvoCoreClientsAppeared"));
    EXPECT_EQ(observer.Next(), "OrvexKelvoCoreClientsAppeared");
}

TEST(ABusAddress, NamesTheUnixSocketsOfAnAddressListInOrder)
{
    struct Case {
        const char* list;
        std::vector<std::string> sockets; // "@" marks an abstract name
    };
    const Case cases[] = {
        { "unix:path=/run/dbus/system_bus_socket", { "/run/dbus/system_bus_socket" } },
        { "unix:abstract=/tmp/dbus-x,guid=0123", { "@/tmp/dbus-x" } },
        { "unix:guid=0123,path=/tmp/a%20b%2fc", { "/tmp/a b/c" } },
        { "tcp:host=localhost,port=1;unix:path=/b;;unix:path=/c", { "/b", "/c" } },
        { "unix:path=/broken%2", {} },
        { "unix:path=/bad%zz;unix:tmpdir=/tmp;unix:path=", {} },
        { "", {} },
    };
    for (const Case& c : cases) {
        std::vector<std::string> sockets;
        for (const auto& address : OrvexSystem::ParseBusAddresses(c.list)) {
            const char* path = address.socket.sun_path;
            const size_t size = address.length - offsetof(sockaddr_un, sun_path);
            sockets.push_back(path[0] == '\0' ? "@" + std::string(path + 1, size - 1) : std::string(path));
        }
        EXPECT_EQ(sockets, c.sockets) << c.list;
    }
    EXPECT_FALSE(OrvexSystem::UnixSocketAddress(std::string(200, 'x'), false)) << "longer than a socket path";
}

namespace {

// A message as a bus in the other byte order would send it: a method return
// to serial 7 with body signature `signature` and `body` (already big-endian).
std::string BigEndianReturn(const std::string& signature, const std::string& body)
{
    std::string fields;
    fields += "\x05\x01u\0"s + "\0\0\0\x07"s; // REPLY_SERIAL
    fields += "\x08\x01g\0"s + char(signature.size()) + signature + '\0'; // SIGNATURE
    std::string message = "B\x02\0\x01"s;
    for (uint32_t value : { uint32_t(body.size()), 9u, uint32_t(fields.size()) })
        for (int shift = 24; shift >= 0; shift -= 8)
            message += char((value >> shift) & 0xff);
    message += fields;
    while (message.size() % 8 != 0)
        message += '\0';
    return message + body;
}

} // namespace

TEST(ABusMessage, IsReadBackAsItWasWrittenAndRefusedWhenMalformed)
{
    namespace Bus = OrvexSystem::Bus;
    const std::string call = Bus::Marshal(1, 42, "org.example", "/a", "org.example.I", "M", { "one", "", "three" });
    ASSERT_EQ(Bus::MessageLength(call), call.size());
    const auto parsed = Bus::ParseMessage(call);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, 1);
    EXPECT_EQ(parsed->reply.signature, "sss");
    Bus::BodyReader reader = parsed->reply.Reader();
    std::string a, b, c;
    EXPECT_TRUE(reader.String(a) && reader.String(b) && reader.String(c) && reader.AtEnd());
    EXPECT_EQ(a + "|" + b + "|" + c, "one||three");

    // The other byte order, with a structure array and a variant to walk.
    std::string body = "\0\0\0\x06"s + "\0\0\0\0"s + "\0\0\0\x01x\0\0\0"s + "\0\0\0\x05"s; // a(s) ; u
    const auto other = Bus::ParseMessage(BigEndianReturn("a(s)u", body));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->replySerial, 7u);
    reader = other->reply.Reader();
    uint32_t last = 0;
    EXPECT_TRUE(reader.Skip("a(s)") && reader.Uint32(last) && reader.AtEnd());
    EXPECT_EQ(last, 5u);

    struct Case {
        const char* what;
        std::string message;
    };
    std::string badPadding = call;
    badPadding[call.size() - 4 - 5 - 1 - 4 - 1 - 2] = 'x'; // a byte of the padding after the empty string
    std::string longBody = call;
    longBody[4] = char(0xff);
    std::string deep = "\0"s;
    for (int i = 0; i < 70; ++i)
        deep += "\x01v\0"s;
    const Case malformed[] = {
        { "cut short", call.substr(0, call.size() - 1) },
        { "a wrong byte order mark", "x" + call.substr(1) },
        { "a wrong protocol version", call.substr(0, 3) + "\x02" + call.substr(4) },
        { "padding that is not zero", badPadding },
        { "a body longer than the message", longBody },
        { "more than the largest message", "l\x02\0\x01\xff\xff\xff\x0f\x01\0\0\0\0\0\0\0"s },
        { "an array longer than its body", BigEndianReturn("as", "\0\0\0\x40"s + "\0\0\0\0"s) },
        { "a string without its NUL", BigEndianReturn("s", "\0\0\0\x01xx\0\0"s) },
        { "variants nested past the limit", BigEndianReturn("v", deep) },
        { "a boolean that is not 0 or 1", BigEndianReturn("b", "\0\0\0\x02"s) },
    };
    for (const Case& c : malformed) {
        const auto result = Bus::ParseMessage(c.message);
        if (!result)
            continue; // refused as a message
        // Or the body cannot be read as its signature says.
        Bus::BodyReader body = result->reply.Reader();
        EXPECT_FALSE(body.Skip(result->reply.signature) && body.AtEnd()) << c.what;
    }
}

TEST(ABusConnection, GetsItsRepliesAndErrorsAndGivesUpOnABusThatNeverAnswers)
{
    namespace Bus = OrvexSystem::Bus;
    {
        OrvexTest::PrivateBus bus;
        Bus::Connection connection;
        std::string error;
        auto id = connection.Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {},
            2s, error);
        ASSERT_TRUE(id) << error;
        EXPECT_FALSE(id->error);
        std::string text;
        Bus::BodyReader reader = id->Reader();
        EXPECT_TRUE(id->signature == "s" && reader.String(text) && reader.AtEnd());
        EXPECT_EQ(text.size(), 32u);

        auto refused = connection.Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NoSuchMethod", { "x" }, 2s, error);
        ASSERT_TRUE(refused) << error;
        EXPECT_TRUE(refused->error);
        EXPECT_EQ(refused->errorName, "org.freedesktop.DBus.Error.UnknownMethod");
    }

    // A bus that takes the connection, says OK and then never answers.
    const std::string path = "/tmp/orvex-silent-bus-" + std::to_string(::getpid());
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = OrvexSystem::UnixSocketAddress(path, false);
    ASSERT_TRUE(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address->socket), address->length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::thread silent([listener] {
        const int peer = ::accept(listener, nullptr, nullptr);
        char buffer[512];
        (void)!::recv(peer, buffer, sizeof buffer, 0);
        (void)!::send(peer, "OK 0123456789abcdef0123456789abcdef\r\n", 37, MSG_NOSIGNAL);
        while (::recv(peer, buffer, sizeof buffer, 0) > 0) { }
        ::close(peer);
    });
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    {
        Bus::Connection connection;
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(connection.Call("a.b", "/", "a.b", "C", {}, 300ms, error));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(error, "timed out waiting for the reply");
        EXPECT_FALSE(connection.IsOpen()) << "a late reply must not be taken for the next call's";
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    silent.join();
    ::close(listener);
    ::unlink(path.c_str());
}
