#include "OrvexSystem/Dispatch.h"
#include "OrvexSystem/RunLoop.h"
#include "OrvexSystem/SystemNotification.h"

#include "NotificationObserver.h"
#include "PrivateBus.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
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
    OrvexSystem::RunLoop loop;
    loop.Stop();
    loop.Run(); // would hang if the early stop were lost

    // Timed from before the stopper starts: it stops no sooner than its sleep
    // after that, however late this thread runs again.
    constexpr auto Later = 20ms;
    const auto start = std::chrono::steady_clock::now();
    auto stopper = std::async(std::launch::async, [&loop, Later] {
        std::this_thread::sleep_for(Later);
        loop.Stop();
    });
    loop.Run();
    EXPECT_GE(std::chrono::steady_clock::now() - start, Later) << "Run must block until stopped";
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

TEST(ASystemNotification, GivesUpOnABusThatTakesTheConnectionAndNeverAnswers)
{
    const std::string path = "/tmp/orvex-silent-bus-" + std::to_string(::getpid());
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Takes each connection, answers nothing and reads until it is closed.
    std::thread silent([listener] {
        for (int peer; (peer = ::accept(listener, nullptr, nullptr)) >= 0;) {
            char buffer[512];
            while (::recv(peer, buffer, sizeof buffer, 0) > 0) { }
            ::close(peer);
        }
    });
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(OrvexSystem::PostSystemNotification("OrvexKelvoCoreClientsAppeared"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << "two tries, each bounded";
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ::shutdown(listener, SHUT_RDWR);
    silent.join();
    ::close(listener);
    ::unlink(path.c_str());

    // A real bus afterwards: posts go through again.
    OrvexTest::PrivateBus bus;
    NotificationObserver observer;
    EXPECT_TRUE(OrvexSystem::PostSystemNotification("OrvexKelvoCoreClientsDisappeared"));
    EXPECT_EQ(observer.Next(), "OrvexKelvoCoreClientsDisappeared");
}
