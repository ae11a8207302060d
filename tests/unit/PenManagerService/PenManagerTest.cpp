// The session's pen manager across a restart of the pen service: it logs the
// loss of the connection and its return once each, while the library
// connects again by itself.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <thread>

#include "LogCapture.h"
#include "OrvexPenManager/PenManager.h"
#include "Process.h"
#include "Sandbox.h"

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
