// The pen library wrapper against a fake library: failures and their texts,
// ownership of what the library hands out, the handlers and the events that
// reach them.
#include "PenLibraryAPI.h"

#include "FakePenLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace PenLibraryAPI;

namespace {

// Each test starts from a reset fake, so expected call lists and counters begin at nothing.
class PenLibraryAPITest : public ::testing::Test {
protected:
    void SetUp() override { FakePenLibrary::Reset(); }
    FakePenLibrary::State& Fake() { return FakePenLibrary::Get(); }

    std::vector<std::string> Calls()
    {
        std::lock_guard lock(FakePenLibrary::CallsMutex());
        return Fake().calls;
    }

    // Raises the library's events as its threads would.
    void RaisePenAvailable(unsigned int pen) { Fake().penAvailable(pen, Fake().context); }
    // These helpers call the stored pointers on the calling thread. A manager must have been
    // constructed since the last reset, or the pointers are null, and it must still exist, because
    // the fake keeps its context after destruction.
    void RaisePenEvent2(unsigned int pen) { Fake().penEvent2(pen, Fake().context); }
    void RaisePenEvent4(unsigned int pen) { Fake().penEvent4(pen, Fake().context); }
    void RaiseNotification(unsigned int pen, pen_notification_type_t type, const char* data, unsigned int length)
    {
        Fake().notification(pen, type, data, length, Fake().context);
    }
};

TEST_F(PenLibraryAPITest, ExceptionTextIsTheErrorTextWithDetailsInParenthesesWhenThereAreAny)
{
    struct Case {
        pen_library_err_t error;
        std::optional<std::string> details;
        std::string what;
    };
    // Empty details count as no details: the text stays "Access denied" and gets no empty
    // parentheses.
    const Case cases[] = {
        { PEN_LIBRARY_ERR_PEN_ACCESS_DENIED, std::nullopt, "Access denied" },
        { PEN_LIBRARY_ERR_PEN_ACCESS_DENIED, "", "Access denied" },
        { PEN_LIBRARY_ERR_CONNECTION_FAILURE, "cannot reach /var/run/orvex/tov.sock",
            "IPC failure (cannot reach /var/run/orvex/tov.sock)" },
    };
    for (const Case& c : cases) {
        Fake().details = c.details;
        const Exception e = PenManager::ExceptionWithDetails(c.error);
        EXPECT_EQ(e.error, c.error) << c.what;
        EXPECT_STREQ(e.what(), c.what.c_str());
        EXPECT_EQ(e.details, c.details.value_or(""));
        EXPECT_EQ(e.message, c.what);
        // Pen has its own ExceptionWithDetails, which must build the same text as the manager's.
        EXPECT_STREQ(Pen::ExceptionWithDetails(c.error).what(), c.what.c_str());
    }
}

TEST_F(PenLibraryAPITest, ConstructionCreatesNamesInitialisesAndSubscribesWithItselfAsContext)
{
    {
        // The inner scope ends the manager's life before the last check, which looks for the
        // library manager being destroyed.
        PenManager manager("TOVStreamingTool");
        EXPECT_EQ(manager.handle.handle, 41u);
        // The library hands this address back with every event, so the manager has to stay at it
        // for as long as events can arrive.
        EXPECT_EQ(Fake().context, &manager);
        EXPECT_EQ(
            Calls(), (std::vector<std::string> { "Create", "SetIdentity:TOVStreamingTool", "Init", "Subscribe" }));
    }
    EXPECT_EQ(Calls().back(), "Destroy:41");
}

TEST_F(PenLibraryAPITest, AFailedConnectStepThrowsItsCodeAndLeavesNoManagerBehind)
{
    struct Case {
        const char* function;
        std::vector<std::string> calls;
    };
    // When creation fails there is no handle, so no destroy call may follow. When a later step
    // fails, handle 41 exists and must be destroyed although the constructor throws, and the
    // language doesn't run a destructor for an object whose construction failed.
    const Case cases[] = {
        { "PenLibraryCreatePenManager", { "Create" } },
        { "PenLibrarySetApplicationIdentity", { "Create", "SetIdentity:Tool", "Destroy:41" } },
        { "PenLibraryInitPenManager", { "Create", "SetIdentity:Tool", "Init", "Destroy:41" } },
        { "PenLibrarySubscribeForEvents", { "Create", "SetIdentity:Tool", "Init", "Subscribe", "Destroy:41" } },
    };
    for (const Case& c : cases) {
        // The whole call list is compared below, so calls left from the previous case, including
        // its "Destroy:41", must be gone.
        FakePenLibrary::Reset();
        Fake().results[c.function] = PEN_LIBRARY_ERR_CONNECTION_FAILURE;
        Fake().details = "no service";
        try {
            PenManager manager("Tool");
            ADD_FAILURE() << c.function << " did not fail";
        } catch (const Exception& e) {
            EXPECT_EQ(e.error, PEN_LIBRARY_ERR_CONNECTION_FAILURE) << c.function;
            EXPECT_STREQ(e.what(), "IPC failure (no service)") << c.function;
        }
        EXPECT_EQ(Calls(), c.calls) << c.function;
    }
}

TEST_F(PenLibraryAPITest, GetPensCopiesThePensInOrderAndAlwaysGivesTheArrayBack)
{
    PenManager manager("Tool");
    // Deliberately unsorted, so a wrapper that sorted the pens would fail the checks by index.
    Fake().pens = { 7, 3, 9 };
    const std::vector<Pen> pens = manager.GetPens();
    ASSERT_EQ(pens.size(), 3u);
    EXPECT_EQ(pens[0].handle, 7u);
    EXPECT_EQ(pens[1].handle, 3u);
    EXPECT_EQ(pens[2].handle, 9u);

    // The fake still allocates an array for an empty list, so it must be given back as well: two
    // handed out and two freed.
    Fake().pens = {};
    EXPECT_TRUE(manager.GetPens().empty());
    EXPECT_EQ(Fake().arraysHandedOut, 2u);
    EXPECT_EQ(Fake().arraysFreed, 2u);

    // Now there is no array. The freed count has to stay at 2, and since the fake counts a null
    // free too, the wrapper must not make that call at all.
    Fake().nullArrayWhenEmpty = true;
    EXPECT_TRUE(manager.GetPens().empty());
    EXPECT_EQ(Fake().arraysFreed, 2u);

    Fake().results["PenLibraryEnumeratePens"] = PEN_LIBRARY_ERR_TIMEOUT;
    EXPECT_THROW(manager.GetPens(), Exception);
}

TEST_F(PenLibraryAPITest, GetStringValueCopiesTheTextAndGivesItBack)
{
    Fake().serials = { { 5, "PEN-0005" } };
    EXPECT_EQ(Pen { 5 }.GetStringValue(PenLibraryGetSerial), "PEN-0005");
    // A getter that succeeds without handing out a text gives the empty text.
    EXPECT_EQ(Pen { 6 }.GetStringValue(PenLibraryGetSerial), "");
    // Two getter calls but one string: pen 6 yielded null, which must be neither read nor freed.
    EXPECT_EQ(Fake().stringsHandedOut, 1u);
    EXPECT_EQ(Fake().stringsFreed, 1u);

    // The serial for pen 5 is still set, so it is the error code alone that must stop the getter
    // from returning a text.
    Fake().results["PenLibraryGetSerial"] = PEN_LIBRARY_ERR_PEN_OBJECT_NOT_FOUND;
    Fake().details = "pen 5 is gone";
    try {
        Pen { 5 }.GetStringValue(PenLibraryGetSerial);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.error, PEN_LIBRARY_ERR_PEN_OBJECT_NOT_FOUND);
        EXPECT_STREQ(e.what(), "Object not found (pen 5 is gone)");
    }
}

TEST_F(PenLibraryAPITest, TheSwitchesPassTheFlagAndThrowOnFailure)
{
    Pen pen { 4 };
    pen.NotificationsPostingSetEnabled(true);
    pen.StreamingSetEnabled(false);
    pen.StreamingSetEnabled(true);
    // The pen number, the flag and the order are all checked, so a swapped switch or an inverted
    // flag shows up.
    EXPECT_EQ(Calls(), (std::vector<std::string> { "Posting:4:on", "Streaming:4:off", "Streaming:4:on" }));

    Fake().results["PenLibraryPenStreamingSetEnabled"] = PEN_LIBRARY_ERR_PEN_ACCESS_DENIED;
    Fake().results["PenLibraryPenNotificationsPostingSetEnabled"] = PEN_LIBRARY_ERR_WRONG_ARGUMENT;
    EXPECT_THROW(pen.StreamingSetEnabled(true), Exception);
    EXPECT_THROW(pen.NotificationsPostingSetEnabled(true), Exception);
}

TEST_F(PenLibraryAPITest, EventsBeforeSubscribeAndForEmptyHandlersAreDropped)
{
    PenManager manager("Tool");
    // The constructor has already subscribed with the library, so these events do reach the
    // manager. It must test for an empty handler before calling one.
    RaisePenAvailable(1);
    RaisePenEvent2(1);
    RaisePenEvent4(1);
    RaiseNotification(1, PEN_NOTIFICATION_TYPE_JSON, "{}", 2);

    std::vector<unsigned int> seen;
    manager.Subscribe({}, {}, {}, [&seen](Pen pen) { seen.push_back(pen.handle); });
    RaisePenAvailable(2);
    RaisePenEvent2(2);
    RaiseNotification(2, PEN_NOTIFICATION_TYPE_JSON, "{}", 2);
    RaisePenEvent4(3);
    // Pens 1 and 2 are absent. Only the event for pen 3 had a handler installed when it was
    // raised.
    EXPECT_EQ(seen, std::vector<unsigned int> { 3 });
}

TEST_F(PenLibraryAPITest, SubscribeReplaysThePresentPensBeforeInstallingTheOtherHandlers)
{
    PenManager manager("Tool");
    Fake().pens = { 8, 2 };
    std::vector<std::string> seen;
    // The other handlers are rightly installed once Subscribe has returned, so their presence
    // counts as "too late" only while this is true. Otherwise the event for pen 5 would be marked
    // as well.
    bool replaying = true;
    manager.Subscribe(
        [&](Pen pen) {
            // Read from inside the availability handler, the one moment when the order of
            // installation can be seen from outside.
            const bool othersInstalled = manager.onNotification || manager.onPenEvent2 || manager.onPenEvent4;
            seen.push_back(
                "available:" + std::to_string(pen.handle) + (replaying && othersInstalled ? " too late" : ""));
        },
        [&](Pen pen) { seen.push_back("event2:" + std::to_string(pen.handle)); },
        [&](Pen pen, pen_notification_type_t, const std::vector<std::uint8_t>&) {
            seen.push_back("notification:" + std::to_string(pen.handle));
        },
        [&](Pen pen) { seen.push_back("event4:" + std::to_string(pen.handle)); });
    replaying = false;
    RaisePenAvailable(5);
    RaisePenEvent2(5);
    RaiseNotification(5, PEN_NOTIFICATION_TYPE_ANY, "", 0);
    RaisePenEvent4(5);
    // Pens 8 and 2 come from the replay in listed order; pen 5 comes from the events raised
    // afterwards, once through each handler.
    EXPECT_EQ(seen,
        (std::vector<std::string> {
            "available:8", "available:2", "available:5", "event2:5", "notification:5", "event4:5" }));
    EXPECT_EQ(Fake().arraysFreed, Fake().arraysHandedOut);
}

TEST_F(PenLibraryAPITest, SubscribeWithoutAnAvailabilityHandlerDoesNotListThePens)
{
    PenManager manager("Tool");
    // Makes any attempt to list the pens throw out of Subscribe, so the test fails even before the
    // calls are counted.
    Fake().results["PenLibraryEnumeratePens"] = PEN_LIBRARY_ERR_CONNECTION_FAILURE;
    bool notified = false;
    EXPECT_NO_THROW(manager.Subscribe(
        {}, {}, [&](Pen, pen_notification_type_t, const std::vector<std::uint8_t>&) { notified = true; }, {}));
    const std::vector<std::string> calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Enumerate"), 0);
    RaiseNotification(1, PEN_NOTIFICATION_TYPE_JSON, "{}", 2);
    EXPECT_TRUE(notified);
}

TEST_F(PenLibraryAPITest, AFailingReplayLeavesSubscribeAndTheOtherHandlersUninstalled)
{
    struct Case {
        const char* what;
        bool listingFails;
    };
    // The replay can break in two places: before any pen is seen, or halfway, after pen 1 was
    // handled and while pen 2 is being handled.
    for (const Case c : { Case { "listing fails", true }, Case { "handler fails", false } }) {
        FakePenLibrary::Reset();
        PenManager manager("Tool");
        Fake().pens = { 1, 2 };
        if (c.listingFails) {
            Fake().results["PenLibraryEnumeratePens"] = PEN_LIBRARY_ERR_TIMEOUT;
        }
        // Accepts pen 1 and throws for pen 2, so the exception crosses the wrapper while it still
        // holds the array of pens.
        auto failOnSecond = [](Pen pen) {
            if (pen.handle == 2) {
                throw Exception(PEN_LIBRARY_ERR_PEN_ACCESS_DENIED, "");
            }
        };
        try {
            manager.Subscribe(
                failOnSecond, [](Pen) {}, [](Pen, pen_notification_type_t, const std::vector<std::uint8_t>&) {},
                [](Pen) {});
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.error, c.listingFails ? PEN_LIBRARY_ERR_TIMEOUT : PEN_LIBRARY_ERR_PEN_ACCESS_DENIED) << c.what;
        }
        // The availability handler is installed before the replay and stays after the failure. The
        // other three come after the replay, so they are never reached.
        EXPECT_TRUE(manager.onPenAvailable) << c.what;
        EXPECT_FALSE(manager.onPenEvent2) << c.what;
        EXPECT_FALSE(manager.onNotification) << c.what;
        EXPECT_FALSE(manager.onPenEvent4) << c.what;
        // Also holds when the handler throws midway: one array handed out, one freed. When the
        // listing fails both counts are zero.
        EXPECT_EQ(Fake().arraysFreed, Fake().arraysHandedOut) << c.what;
    }
}

TEST_F(PenLibraryAPITest, ANotificationReachesTheHandlerAsACopyOfItsBytes)
{
    PenManager manager("Tool");
    std::vector<std::vector<std::uint8_t>> received;
    std::vector<pen_notification_type_t> types;
    manager.Subscribe({}, {},
        [&](Pen, pen_notification_type_t type, const std::vector<std::uint8_t>& data) {
            types.push_back(type);
            received.push_back(data);
        },
        {});

    // The leading zero byte shows that the length is used and not a terminator, which would give
    // an empty payload. '\xff' may be negative as a char and must still arrive as 0xFF.
    char buffer[] = { '\x00', '\x0a', '\xff' };
    RaiseNotification(1, PEN_NOTIFICATION_TYPE_BINARY, buffer, 3);
    buffer[0] = 'X'; // the library's buffer is its own again after the call
    RaiseNotification(1, PEN_NOTIFICATION_TYPE_JSON, "", 0);
    // A null pointer with length 0 is a valid empty payload, and the handler is still called for
    // it.
    RaiseNotification(1, PEN_NOTIFICATION_TYPE_JSON, nullptr, 0);

    // An ASSERT, because the lines below index the vector and must not run if a notification was
    // lost.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], (std::vector<std::uint8_t> { 0x00, 0x0A, 0xFF }));
    EXPECT_TRUE(received[1].empty());
    EXPECT_TRUE(received[2].empty());
    EXPECT_EQ(types[0], PEN_NOTIFICATION_TYPE_BINARY);
}

TEST_F(PenLibraryAPITest, NotificationTypesAreNamedFromTheTableAndAnUnknownOneIsJson)
{
    EXPECT_STREQ(FindNotificationType(PEN_NOTIFICATION_TYPE_ANY).name, "Any");
    EXPECT_STREQ(FindNotificationType(PEN_NOTIFICATION_TYPE_JSON).name, "Json");
    EXPECT_STREQ(FindNotificationType(PEN_NOTIFICATION_TYPE_BINARY).name, "Binary");
    // The fallback returns the whole Json entry, so its value is Json's and not the 3 that was
    // asked for.
    const auto unknown = FindNotificationType(static_cast<pen_notification_type_t>(3));
    EXPECT_STREQ(unknown.name, "Json");
    EXPECT_EQ(unknown.value, PEN_NOTIFICATION_TYPE_JSON);
}

TEST_F(PenLibraryAPITest, TheTablesKeepTheirGivenValuesAndOrder)
{
    EXPECT_EQ(HIDModes::Unknown.value, 1000u);
    EXPECT_STREQ(DataTypes::EncryptedNkf2x.name, "Encrypted NKF 2.x");
    EXPECT_EQ(DataTypes::Binary.value, 4u);
    // The size and the entry at index 2 together catch an entry that was added, removed or moved
    // at the end of the table.
    EXPECT_EQ(std::size(NotificationTypes::All), 3u);
    EXPECT_STREQ(NotificationTypes::All[2].name, "Binary");
    EXPECT_STREQ(NotificationTypes::Default.name, "Json");
    EXPECT_EQ(Properties::EncryptionEnabled.value, 10u);
    EXPECT_EQ(Properties::EncryptionEnabled.kind, 1u);
    EXPECT_STREQ(Errors::ConnectionFailure.name, "IPC failure");
}

TEST_F(PenLibraryAPITest, DestructionReleasesTheHandlersBeforeTheLibraryManagerEnds)
{
    // Held by a unique_ptr so that the test chooses the moment of destruction and can still
    // inspect the fake afterwards.
    auto manager = std::make_unique<PenManager>("Tool");
    int notifications = 0;
    manager->Subscribe(
        {}, {}, [&](Pen, pen_notification_type_t, const std::vector<std::uint8_t>&) { ++notifications; }, {});
    // An event that comes while the library manager is being destroyed finds no handler.
    Fake().onDestroy = [&] { RaiseNotification(1, PEN_NOTIFICATION_TYPE_JSON, "{}", 2); };
    // Destruction reaches the fake's destroy function, which runs the hook above on this same
    // thread. The notification therefore comes back into a manager that is partly torn down, and
    // it must be dropped without touching anything already gone.
    manager.reset();
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(Calls().back(), "Destroy:41");
}

// Parks a handler on one thread, starts destruction on another, and has the fake's destroy hook
// note whether the handler had finished by then.
TEST_F(PenLibraryAPITest, DestructionWaitsForAHandlerCallUnderWay)
{
    auto manager = std::make_unique<PenManager>("Tool");
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> handlerDone { false };
    manager->Subscribe({}, {},
        [&](Pen, pen_notification_type_t, const std::vector<std::uint8_t>&) {
            // A promise can be set only once, so this handler must run for a single event; a
            // second would throw std::future_error.
            entered.set_value();
            released.wait();
            handlerDone = true;
        },
        {});

    std::thread library([this] { RaiseNotification(1, PEN_NOTIFICATION_TYPE_JSON, "{}", 2); });
    // Makes sure the handler is running before destruction starts. Otherwise the manager could be
    // gone before the event arrives.
    entered.get_future().wait();

    std::atomic<bool> destroyedWhileRunning { false };
    // Set while the library thread is parked in the handler and before the destroyer exists, so
    // nothing reads the hook during the assignment.
    Fake().onDestroy = [&] { destroyedWhileRunning = !handlerDone; };
    std::thread destroyer([&] { manager.reset(); });
    // Gives a destructor that doesn't wait enough time to reach the hook while the handler is
    // blocked. A slow machine can only hide such a mistake here; it can't make a correct wrapper
    // fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    // Both threads are joined before the flag is read, and before the locals that their lambdas
    // refer to go out of scope.
    destroyer.join();
    library.join();
    EXPECT_FALSE(destroyedWhileRunning);
    EXPECT_EQ(Calls().back(), "Destroy:41");
}

TEST_F(PenLibraryAPITest, HandlersReplacedWhileEventsArriveAreNeverSeenHalfWritten)
{
    PenManager manager("Tool");
    std::atomic<bool> stop { false };
    std::atomic<int> calls { 0 };
    // Raises two kinds of event without pause while the main thread replaces the handlers, so
    // calls and replacements overlap.
    std::thread library([&] {
        while (!stop) {
            RaiseNotification(1, PEN_NOTIFICATION_TYPE_JSON, "{}", 2);
            RaisePenEvent4(1);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // 64 characters are more than common string implementations store inside the object, so
        // the handler owns heap memory that a careless replacement would free during a call. The
        // letter runs from 'a' at i = 0 to 'z' at 25, then starts over.
        std::string capture(64, static_cast<char>('a' + i % 26)); // a handler with state of its own
        // The last pass has i = 1999, which is odd, so both the notification and the fourth
        // handler are in place when the loop ends and both add to the count.
        manager.Subscribe(
            {}, {},
            [&calls, capture](Pen, pen_notification_type_t, const std::vector<std::uint8_t>&) {
                if (capture.size() == 64) {
                    ++calls;
                }
            },
            i % 2 == 0 ? PenManager::PenHandler {} : PenManager::PenHandler([&calls](Pen) { ++calls; }));
    }
    // The last handlers stay; the library thread must reach them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Usually the count is above zero already. The deadline turns a lost handler into a failed
    // check after ten seconds instead of a hang.
    while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // Must come before the join, since the thread's loop ends only on this flag. Joining here also
    // ends the events before the manager is destroyed.
    stop = true;
    library.join();
    EXPECT_GT(calls.load(), 0);
}

} // namespace
