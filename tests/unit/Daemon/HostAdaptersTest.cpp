#include "OrvexSystem/Dispatch.h"
#include "OrvexSystem/RunLoop.h"
#include "OrvexSystem/SystemNotification.h"

#include "BusAddress.h"
#include "NotificationObserver.h"
#include "PrivateBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef> // offsetof
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(ARunLoop, ReturnsOnceStoppedEvenWhenTheStopCameFirst)
{
    OrvexSystem::RunLoop loop;
    loop.Stop();
    loop.Run(); // would hang if the early stop were lost

    auto stopper = std::async(std::launch::async, [&loop] {
        std::this_thread::sleep_for(20ms);
        loop.Stop();
    });
    auto start = std::chrono::steady_clock::now();
    loop.Run();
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
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_NE(result.get(), std::this_thread::get_id());
}

TEST(ASystemNotification, ReachesObserversAndSurvivesTheBusGoingAwayAndComingBack)
{
    {
        OrvexTest::PrivateBus bus;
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
