// tov_notifications' handlers against the fake library: the line printed for
// each kind of notification, the serial filter, and failures on library threads.
#define main NotificationsMain
#include "notifications.cpp"
#undef main

#include "FakePenLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

// Gives every test a freshly reset fake with two pens whose serials differ only in letter case, so
// a filter that ignored case would accept both.
class NotificationMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakePenLibrary::Reset();
        FakePenLibrary::Get().serials = { { 1, "PEN-0001" }, { 2, "pen-0001" } };
    }

    // Runs `call` on a thread of its own, as the library's threads do, and returns what it printed.
    template <typename Call> std::string OnLibraryThread(Call call)
    {
        ::testing::internal::CaptureStdout();
        // Joined before the capture is read, so the returned text is complete. An exception that
        // escaped `call` would end the whole program through std::terminate, so the handlers under
        // test must catch their own failures here.
        std::thread(call).join();
        return ::testing::internal::GetCapturedStdout();
    }

    // Returns a copy made under the lock, so a test can search it while other threads go on
    // recording.
    std::vector<std::string> Calls()
    {
        std::lock_guard lock(FakePenLibrary::CallsMutex());
        return FakePenLibrary::Get().calls;
    }

    // A fixture member outlives the monitors, which are locals of the test bodies and are
    // constructed with it.
    LineWriter out;
};

TEST_F(NotificationMonitorTest, PrintsOneLinePerNotificationByType)
{
    struct Case {
        int type;
        std::vector<std::uint8_t> data;
        std::string line;
    };
    // Binary bytes are printed as two upper-case hex digits, each pair followed by a space, so 00
    // 0A FF ends in a space before the line break. An empty payload leaves just the prefix.
    const Case cases[] = {
        { PEN_NOTIFICATION_TYPE_JSON, { '{', '"', 'a', '"', ':', '1', '}' },
            "Json notification from PEN-0001: {\"a\":1}\n" },
        { PEN_NOTIFICATION_TYPE_JSON, {}, "Json notification from PEN-0001: \n" },
        { PEN_NOTIFICATION_TYPE_BINARY, { 0x00, 0x0A, 0xFF }, "Binary notification from PEN-0001: 00 0A FF \n" },
        { PEN_NOTIFICATION_TYPE_BINARY, {}, "Binary notification from PEN-0001: \n" },
        { PEN_NOTIFICATION_TYPE_ANY, { 'x' }, "Any notification from PEN-0001: \n" },
        // Named by the table's default, but its bytes are not Json's to print.
        { 3, { 'x' }, "Json notification from PEN-0001: \n" },
    };
    Monitor monitor(std::nullopt, out);
    for (const Case& c : cases) {
        const std::string printed = OnLibraryThread([&] {
            monitor.OnNotification(PenLibraryAPI::Pen { 1 }, static_cast<pen_notification_type_t>(c.type), c.data);
        });
        EXPECT_EQ(printed, c.line);
    }
}

TEST_F(NotificationMonitorTest, PostingIsSwitchedOnOnlyForThePenTheFilterNames)
{
    struct Case {
        std::optional<std::string> filter;
        unsigned int pen;
        bool switchedOn;
    };
    // The match must be exact: "PEN-000" is a prefix of pen 1's serial and "PEN-00011" extends it,
    // so these catch a comparison that stops at the shorter length.
    const Case cases[] = {
        { std::nullopt, 1, true },
        { "PEN-0001", 1, true },
        { "PEN-0001", 2, false }, // differs only in letter case
        { "PEN-000", 1, false },
        { "PEN-00011", 1, false },
    };
    for (const Case& c : cases) {
        // Without this, the "Posting:1:on" of the first case would still be counted in the
        // "PEN-000" case, which expects none for the same pen.
        FakePenLibrary::Get().calls.clear();
        Monitor monitor(c.filter, out);
        const std::string printed = OnLibraryThread([&] { monitor.OnPenAvailable(PenLibraryAPI::Pen { c.pen }); });
        const std::vector<std::string> calls = Calls();
        const std::string posting = "Posting:" + std::to_string(c.pen) + ":on";
        // Comparing the count with exactly 1 also catches posting being switched on twice.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), posting), c.switchedOn ? 1 : 0)
            << c.filter.value_or("(none)") << " / pen " << c.pen;
        EXPECT_EQ(printed, "");
    }
}

TEST_F(NotificationMonitorTest, AFailureOnALibraryThreadIsPrintedAndTheMonitorGoesOn)
{
    // Both handlers need the serial here, one to apply the filter and the other to print it, so
    // this one failing getter reaches both.
    FakePenLibrary::Get().results["PenLibraryGetSerial"] = PEN_LIBRARY_ERR_PEN_OBJECT_NOT_FOUND;
    FakePenLibrary::Get().details = "pen 'PEN-0001' is not connected";
    Monitor monitor(std::string("PEN-0001"), out);
    EXPECT_EQ(OnLibraryThread([&] { monitor.OnPenAvailable(PenLibraryAPI::Pen { 1 }); }),
        "Object not found (pen 'PEN-0001' is not connected)\n");
    EXPECT_EQ(OnLibraryThread([&] {
        monitor.OnNotification(PenLibraryAPI::Pen { 1 }, PEN_NOTIFICATION_TYPE_JSON, { '{', '}' });
    }),
        "Object not found (pen 'PEN-0001' is not connected)\n");

    // Only the fake's failure is cleared. The same monitor is used again, which shows that the
    // earlier errors left it working.
    FakePenLibrary::Get().results.clear();
    EXPECT_EQ(OnLibraryThread([&] {
        monitor.OnNotification(PenLibraryAPI::Pen { 1 }, PEN_NOTIFICATION_TYPE_JSON, { '{', '}' });
    }),
        "Json notification from PEN-0001: {}\n");
}

TEST_F(NotificationMonitorTest, AFailureDuringStartUpLeavesToTheCaller)
{
    // With no filter set, the pen is accepted and the failure comes from switching on its posting.
    FakePenLibrary::Get().results["PenLibraryPenNotificationsPostingSetEnabled"] = PEN_LIBRARY_ERR_PEN_ACCESS_DENIED;
    Monitor monitor(std::nullopt, out); // built on this thread: the start-up thread
    ::testing::internal::CaptureStdout();
    // Called directly instead of through OnLibraryThread, so it runs on the thread that built the
    // monitor. There the exception must propagate, and the empty capture below shows that it isn't
    // printed as well.
    EXPECT_THROW(monitor.OnPenAvailable(PenLibraryAPI::Pen { 1 }), PenLibraryAPI::Exception);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

} // namespace
