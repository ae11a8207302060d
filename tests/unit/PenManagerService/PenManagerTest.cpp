// The session's pen manager across a restart of the pen service: it logs the
// loss of the connection and its return once each, while the library
// connects again by itself. A connection the library closed itself (a reply
// timeout here) stays closed: the manager is replaced by a new one.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <thread>

#include "LogCapture.h"
#include "OrvexPenManager/PenManager.h"
#include "OrvexTOVAPI.h"
#include "Process.h"
#include "Sandbox.h"
#include "ScopedEnv.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* Host = ORVEX_BIN_DIR "/../tests/tov_service_host";

bool WaitForText(const AgentTest::LogCapture& log, const std::string& start, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& text : log.Texts("KelvoPenManager"))
            if (text.rfind(start, 0) == 0)
                return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

size_t CountStarting(const AgentTest::LogCapture& log, const std::string& start)
{
    size_t n = 0;
    for (const auto& text : log.Texts("KelvoPenManager"))
        n += text.rfind(start, 0) == 0 ? 1 : 0;
    return n;
}

TEST(TheSessionsPenManager, LogsTheLossOfThePenServiceAndItsReturnOnceEach)
{
    OrvexTest::Sandbox sandbox;
    AgentTest::LogCapture log;
    auto service = std::make_unique<OrvexTest::Background>(std::vector<std::string> { Host });
    ASSERT_TRUE(service->WaitForOutput("ready", 10s)) << service->Err();
    auto manager = OrvexPenManager::Create(OrvexPenManager::HIDMode::HIDDriver);
    ASSERT_TRUE(manager->Start());

    service->Signal(SIGKILL);
    ASSERT_TRUE(service->Wait(10s).has_value());
    ASSERT_TRUE(WaitForText(log, "Lost the connection to the pen service", 10s));
    std::this_thread::sleep_for(2500ms); // another look while it is away: no second line
    service = std::make_unique<OrvexTest::Background>(std::vector<std::string> { Host });
    ASSERT_TRUE(service->WaitForOutput("ready", 10s)) << service->Err();
    ASSERT_TRUE(WaitForText(log, "Connected to the pen service again.", 15s));
    std::this_thread::sleep_for(2500ms);
    manager->Stop();
    service->Signal(SIGTERM);
    service->Wait(10s);

    const auto texts = log.Texts("KelvoPenManager");
    ASSERT_EQ(texts.size(), 4u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[0], "Connected to the pen service (HID mode 0).");
    EXPECT_EQ(texts[1].rfind("Lost the connection to the pen service (", 0), 0u) << texts[1];
    EXPECT_NE(texts[1].find("); connecting again."), std::string::npos) << texts[1];
    EXPECT_EQ(texts[2], "Connected to the pen service again.");
    EXPECT_EQ(texts[3], "Disconnected from the pen service.");
}

} // namespace

namespace {

// The service stalls past the reply timeout while the manager catches up
// with a change this process made: the library closes that connection for
// good. The manager is replaced, and the new one is connected: it sees the
// next restart of the service and the service's return.
TEST(TheSessionsPenManager, ReplacesAManagerWhoseConnectionTheLibraryClosed)
{
    OrvexTest::Sandbox sandbox;
    OrvexTest::ScopedEnv timeout { "ORVEX_TOV_REPLY_TIMEOUT", "1" };
    AgentTest::LogCapture log;
    auto service = std::make_unique<OrvexTest::Background>(std::vector<std::string> { Host });
    ASSERT_TRUE(service->WaitForOutput("ready", 10s)) << service->Err();
    OrvexPenEmulatorHandle emulator = OrvexPenEmulatorInvalidHandle;
    ASSERT_EQ(OrvexPenEmulatorCreate("stall", &emulator), 0) << OrvexPenEmulatorGetLastErrorDetails();
    OrvexPenEmulatorPenHandle pen = OrvexPenEmulatorInvalidHandle;
    ASSERT_EQ(OrvexPenEmulatorCreatePen(emulator, "STALL", 1, 1, &pen), 0);
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    auto manager = OrvexPenManager::Create(OrvexPenManager::HIDMode::HIDDriver);
    ASSERT_TRUE(manager->Start());

    // A change of the pen that wakes no callback of the manager: its next
    // look asks the service to catch up, and the service does not answer.
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeBluetooth), 0);
    ASSERT_TRUE(service->StopWholly(5s));
    const bool closed = WaitForText(log, "The pen library closed the connection to the pen service (", 10s);
    service->Signal(SIGCONT);
    ASSERT_TRUE(closed) << ::testing::PrintToString(log.Texts("KelvoPenManager"));
    std::this_thread::sleep_for(2500ms); // the new manager, and a look at it

    service->Signal(SIGKILL);
    ASSERT_TRUE(service->Wait(10s).has_value());
    ASSERT_TRUE(WaitForText(log, "Lost the connection to the pen service", 10s))
        << ::testing::PrintToString(log.Texts("KelvoPenManager"));
    service = std::make_unique<OrvexTest::Background>(std::vector<std::string> { Host });
    ASSERT_TRUE(service->WaitForOutput("ready", 10s)) << service->Err();
    ASSERT_TRUE(WaitForText(log, "Connected to the pen service again.", 15s))
        << ::testing::PrintToString(log.Texts("KelvoPenManager"));
    manager->Stop();
    OrvexPenEmulatorPenRelease(pen);
    OrvexPenEmulatorRelease(emulator);
    service->Signal(SIGTERM);
    service->Wait(10s);

    const auto texts = log.Texts("KelvoPenManager");
    EXPECT_EQ(CountStarting(log, "The pen library closed the connection"), 1u) << ::testing::PrintToString(texts);
    EXPECT_EQ(CountStarting(log, "Lost the connection"), 1u) << ::testing::PrintToString(texts);
    ASSERT_GE(texts.size(), 5u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[0], "Connected to the pen service (HID mode 0).");
    EXPECT_NE(
        texts[1].find("did not answer within 1 s; the connection was closed); connecting with a new pen manager."),
        std::string::npos)
        << texts[1];
    EXPECT_EQ(texts.back(), "Disconnected from the pen service.");
}

} // namespace
