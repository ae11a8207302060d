// The pen access half of libOrvexTOVAPI against the real service: managers,
// the pens they see, ownership of what they hand out, events, notifications.
#include "PenWorld.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <regex>

using namespace PenWorld;

namespace {

// Runs both sides of the service against each other: an Emulator creates, attaches and detaches
// pens, and a Manager observes them by asking or through callbacks. Callbacks come asynchronously
// and are recorded, so tests wait for a number of events before they compare them. A manager has
// to be created and then initialised before it can list pens. The last test lets managers and
// emulators end each other from inside their callbacks and uses a latch to make sure that both
// callbacks are running at that moment.
class APenManager : public HostedService { };

TEST_F(APenManager, SeesOnlyAttachedPensWithTheirDetails)
{
    Emulator emulator;
    // Pid first, then vid. The two values share no byte, so swapped fields or swapped bytes would
    // show below.
    const auto usb = emulator.CreatePen("USB-1", 0x0102, 0x0a0b);
    const auto bt = emulator.CreatePen("BT-1", 7, 8);
    // Must be missing from the list, which is therefore expected to hold two pens and not three.
    emulator.CreatePen("NEVER-ATTACHED");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(usb, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    ASSERT_EQ(OrvexPenEmulatorPenAttach(bt, OrvexPenEmulatorPenConnectionTypeBluetooth), 0);

    // Created after the pens were attached, so it has to learn of pens that were there before it.
    Manager manager;
    const auto pens = manager.Pens();
    ASSERT_EQ(pens.size(), 2u);
    // Looked up by serial, so the test does not depend on the order of the list.
    std::map<std::string, unsigned int> bySerial;
    for (unsigned int pen : pens)
        bySerial[Manager::Text(PenLibraryGetSerial, pen)] = pen;
    ASSERT_EQ(bySerial.count("USB-1"), 1u);
    ASSERT_EQ(bySerial.count("BT-1"), 1u);

    const unsigned int pen = bySerial["USB-1"];
    // Type and connection start at 99 because 0 is the code for USB, and an unwritten 0 would pass
    // for a result.
    unsigned int vid = 0, pid = 0, type = 99, connection = 99, charging = 0;
    EXPECT_EQ(PenLibraryGetVid(pen, &vid), 0);
    EXPECT_EQ(PenLibraryGetPid(pen, &pid), 0);
    EXPECT_EQ(PenLibraryGetPenType(pen, &type), 0);
    EXPECT_EQ(PenLibraryGetConnectionType(pen, &connection), 0);
    EXPECT_EQ(PenLibraryIsPenCharging(pen, &charging), 0);
    EXPECT_EQ(vid, 0x0a0bu);
    EXPECT_EQ(pid, 0x0102u);
    EXPECT_STREQ(PenLibraryPenTypeToString(type), "Kelvo Pen Emulator");
    EXPECT_STREQ(PenLibraryPenConnectionTypeToString(connection), "USB");
    // The emulated pen counts as charging on USB and, as checked further down, not on Bluetooth.
    EXPECT_NE(charging, 0u);
    EXPECT_EQ(Manager::Text(PenLibraryGetID, pen), "EMU-USB-1");
    EXPECT_EQ(Manager::Text(PenLibraryGetFirmwareVersion, pen), "1.0.0");
    EXPECT_EQ(Manager::Text(PenLibraryGetName, pen), "Emulated Pen USB-1");
    // Only the form is checked: six pairs of upper-case hex digits separated by colons.
    EXPECT_TRUE(std::regex_match(
        Manager::Text(PenLibraryBluetoothGetAddressString, pen), std::regex("[0-9A-F]{2}(:[0-9A-F]{2}){5}")));

    EXPECT_EQ(PenLibraryGetConnectionType(bySerial["BT-1"], &connection), 0);
    EXPECT_EQ(PenLibraryIsPenCharging(bySerial["BT-1"], &charging), 0);
    EXPECT_STREQ(PenLibraryPenConnectionTypeToString(connection), "Bluetooth");
    EXPECT_EQ(charging, 0u);

    // Attached by both: the connection is USB, and the same pen keeps its handle.
    ASSERT_EQ(OrvexPenEmulatorPenAttach(bt, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    EXPECT_EQ(PenLibraryGetConnectionType(bySerial["BT-1"], &connection), 0);
    EXPECT_EQ(connection, unsigned(PEN_CONNECTION_TYPE_USB));
    // Compares handles and their order with the first list, so a change of connection must not
    // replace the pen by a new entry.
    EXPECT_EQ(manager.Pens(), pens);
}

TEST_F(APenManager, HandsOutAnEmptyArrayThatIsStillFreed)
{
    Manager manager;
    unsigned int* pens = nullptr;
    unsigned int count = 77;
    ASSERT_EQ(PenLibraryEnumeratePens(manager.handle, &pens, &count), 0);
    EXPECT_EQ(count, 0u);
    // Empty does not mean null: callers free the array whatever the count is.
    EXPECT_NE(pens, nullptr);
    PenLibraryFreeArray(pens); // ASan reports a leak or a bad free here
}

TEST_F(APenManager, LeavesOutValuesAloneAndExplainsEveryFailure)
{
    Manager manager;
    // These three start values are checked after the loop; a failing call that wrote to its out
    // parameter would change one of them.
    char* text = reinterpret_cast<char*>(0x1);
    unsigned int number = 4242;
    bool flag = true;

    struct Row {
        const char* what;
        std::function<pen_library_err_t()> call;
        pen_library_err_t code;
        const char* details;
    };
    // The last row is wrong in two ways, with an unknown pen and a null password. Its text shows
    // that the password is checked first.
    const Row rows[] = {
        { "text of unknown pen", [&] { return PenLibraryGetSerial(999, &text); }, 1, "no pen with handle 999" },
        { "number of unknown pen", [&] { return PenLibraryGetVid(999, &number); }, 1, "no pen with handle 999" },
        { "flag of unknown pen", [&] { return PenLibraryPenProtectionIsEnabled(999, &flag); }, 1,
            "no pen with handle 999" },
        { "enumerate on unknown manager",
            [&] {
                // Starts as a non-null pointer to a variable the test owns. The call must fail
                // before it writes an array or a count.
                unsigned int* pens = &number;
                return PenLibraryEnumeratePens(12345, &pens, &number);
            },
            1, "no pen manager with handle 12345" },
        { "null password", [&] { return PenLibraryPenProtectionUnlock(999, nullptr); }, 1, "the password is null" },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.call(), row.code) << row.what;
        // Read before the next row runs, as the details describe the latest call only.
        EXPECT_EQ(Details(PenLibraryGetLastErrorDetails()), row.details) << row.what;
    }
    EXPECT_EQ(text, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(number, 4242u);
    EXPECT_TRUE(flag);

    // A manager that was never initialised.
    unsigned int fresh = 0;
    // Creation alone gives a handle that is known and can be destroyed, but listing pens with it
    // is refused until it is initialised.
    ASSERT_EQ(PenLibraryCreatePenManager(&fresh), 0);
    unsigned int* pens = nullptr;
    EXPECT_EQ(PenLibraryEnumeratePens(fresh, &pens, &number), 1);
    EXPECT_THAT(Details(PenLibraryGetLastErrorDetails()), testing::HasSubstr("is not initialised"));
    EXPECT_EQ(pens, nullptr);
    EXPECT_EQ(PenLibraryDestroyPenManager(fresh), 0);

    // The details belong to the last call of this thread: a success clears them.
    EXPECT_EQ(manager.Pens().size(), 0u);
    // Cleared means null and not an empty text, so callers have to check before printing it.
    EXPECT_EQ(PenLibraryGetLastErrorDetails(), nullptr);
}

TEST_F(APenManager, NamesEveryCodeOfItsTables)
{
    // The texts are compared literally, so renaming one in the library fails here.
    const std::pair<pen_library_err_t, const char*> errors[] = {
        { 1, "Wrong argument" },
        { 2, "General failure" },
        { 3, "Not supported" },
        { 4, "Timed out" },
        { 5, "IPC failure" },
        { 6, "Temporary blocked" },
        { 7, "Access denied" },
        { 8, "Request refused" },
        { 9, "Object not found" },
    };
    for (const auto& [code, name] : errors)
        EXPECT_STREQ(PenLibraryErrorToString(code), name) << code;
    EXPECT_STREQ(PenLibraryPenConnectionTypeToString(0), "USB");
    EXPECT_STREQ(PenLibraryPenConnectionTypeToString(1), "Bluetooth");
    // A code outside the table gives a printable text instead of null.
    EXPECT_STREQ(PenLibraryPenConnectionTypeToString(7), "Unknown");
    EXPECT_STREQ(PenLibraryPenTypeToString(1), "Kelvo Pen");
    EXPECT_STREQ(PenLibraryPenTypeToString(3), "Kelvo Pen Emulator");
    EXPECT_STREQ(PenLibraryPenTypeToString(4), "Kernel Stylus");
    // 5 is the first value after the known types and 1000 is one far outside.
    EXPECT_STREQ(PenLibraryPenTypeToString(5), "Unknown");
    EXPECT_STREQ(PenLibraryPenTypeToString(1000), "Unknown");
}

TEST_F(APenManager, IsToldWhenPensComeAndGo)
{
    Manager manager;
    Emulator emulator;
    // Creating the pen gives the manager no event; the first one comes from attaching it.
    const auto pen = emulator.CreatePen("COMER");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeBluetooth), 0);
    auto events = manager.events.WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "available COMER"); // the callback itself could call the library

    // The first event names the serial and the later ones the handle, so the handle is fetched
    // while the pen is still attached.
    const unsigned int handle = manager.Pens().at(0);
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    ASSERT_EQ(OrvexPenEmulatorPenDetach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    ASSERT_EQ(OrvexPenEmulatorPenDetach(pen, OrvexPenEmulatorPenConnectionTypeBluetooth), 0);
    // Four changes give four events: Bluetooth attached makes the pen available, USB added and USB
    // removed are changes of a pen that stays, and the loss of the last connection makes it
    // unavailable.
    events = manager.events.WaitFor(4);
    const std::vector<std::string> expected { "available COMER", "changed " + std::to_string(handle),
        "changed " + std::to_string(handle), "unavailable " + std::to_string(handle) };
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(manager.Pens().empty());

    // The pen is gone for this manager: its handle says so.
    char* serial = nullptr;
    // Code 2 and not 1: the handle is still recognised, but its pen is no longer there.
    EXPECT_EQ(PenLibraryGetSerial(handle, &serial), 2);
    EXPECT_EQ(Details(PenLibraryGetLastErrorDetails()), "pen 'COMER' is not connected");
}

TEST_F(APenManager, ReceivesNotificationsInOrderOnlyForPensItSwitchedOn)
{
    Emulator emulator;
    const auto watched = emulator.CreatePen("WATCHED");
    const auto other = emulator.CreatePen("OTHER");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(watched, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    ASSERT_EQ(OrvexPenEmulatorPenAttach(other, OrvexPenEmulatorPenConnectionTypeUSB), 0);

    // Both managers see both pens, but only the first switches notifications on, and only for one
    // of them.
    Manager listening, deaf;
    unsigned int handle = 0;
    for (unsigned int pen : listening.Pens())
        if (Manager::Text(PenLibraryGetSerial, pen) == "WATCHED")
            handle = pen;
    // Stays 0 if the loop did not find the pen.
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(PenLibraryPenNotificationsPostingSetEnabled(handle, true), 0);

    // The third payload starts with a zero byte, so its length is given explicitly. Together with
    // the empty one it shows that the size decides and not a terminator.
    const std::vector<std::string> payloads { "{\"battery\": 80}", "[1, 2, 3]", std::string("\x00\x0a\xff", 3),
        "not json", "", "\"text\"" };
    for (const auto& payload : payloads)
        ASSERT_EQ(OrvexPenEmulatorPenSendNotification(watched, payload.data(), uint32_t(payload.size())), 0);
    // Sent last from the pen that was not switched on; it would turn up as an additional event in
    // the count at the end.
    ASSERT_EQ(OrvexPenEmulatorPenSendNotification(other, "{}", 2), 0);

    const auto events = listening.events.WaitFor(payloads.size());
    ASSERT_EQ(events.size(), payloads.size());
    // Type 1 marks payloads that are valid JSON and type 2 all others. A quoted string alone is
    // valid JSON and gives 1, while the empty payload is not and gives 2.
    const char* types[] = { "1", "1", "2", "2", "2", "1" };
    for (size_t i = 0; i < payloads.size(); ++i)
        EXPECT_EQ(events[i], "notification " + std::to_string(handle) + " " + types[i] + " " + payloads[i]) << i;

    // Switched off: nothing more.
    ASSERT_EQ(PenLibraryPenNotificationsPostingSetEnabled(handle, false), 0);
    ASSERT_EQ(OrvexPenEmulatorPenSendNotification(watched, "{}", 2), 0);
    // A round trip on each connection after the sends flushes what the service queued before it.
    listening.Pens();
    deaf.Pens();
    // The count is the same as before, so neither the other pen's notification nor the one sent
    // after switching off arrived.
    EXPECT_EQ(listening.events.Now().size(), payloads.size());
    EXPECT_TRUE(deaf.events.Now().empty());
}

TEST_F(APenManager, CanBeDestroyedFromItsOwnCallback)
{
    // Passed to the callback as its raw pointer. It lives until the test returns, and the test
    // waits for the recorded result first.
    struct Context {
        unsigned int manager = 0;
        Recorder done;
    } context;
    ASSERT_EQ(PenLibraryCreatePenManager(&context.manager), 0);
    ASSERT_EQ(PenLibraryInitPenManager(context.manager), 0);
    // Captures nothing, because only such a lambda converts to the plain function pointer that the
    // library takes.
    auto destroy = [](unsigned int, void* raw) {
        auto* c = static_cast<Context*>(raw);
        // The result can only be recorded once the destroy call has returned. If that call waited
        // for the running callback to finish, it would wait for itself and nothing would be
        // recorded.
        c->done.Add(std::to_string(PenLibraryDestroyPenManager(c->manager)));
    };
    ASSERT_EQ(PenLibrarySubscribeForEvents(context.manager, destroy, nullptr, nullptr, nullptr, &context), 0);
    Emulator emulator;
    ASSERT_EQ(OrvexPenEmulatorPenAttach(emulator.CreatePen("SELF"), OrvexPenEmulatorPenConnectionTypeUSB), 0);
    EXPECT_EQ(context.done.WaitFor(1), std::vector<std::string> { "0" });
}

// Two managers or emulators whose callbacks run at once, each ending the
// other: one of them has to wait for the other's callback, which waits for it.
// The second to try is refused instead, and ends its partner later.
enum class Kind { Manager, Emulator };

// One manager or one emulator that tries to end a partner from its first callback and passes the
// result to the test thread. Meet has to come before the pen is created or attached, as the
// callback reads the partner without a lock.
class Party {
public:
    Party(Kind kind, const std::string& name)
        : kind_(kind)
    {
        if (kind == Kind::Manager) {
            EXPECT_EQ(PenLibraryCreatePenManager(&handle_), 0);
            // The handlers get this object's address as their context, so it must stay where it is
            // while they are registered; copying is ruled out below for that reason.
            EXPECT_EQ(PenLibraryInitPenManager(handle_), 0) << Details(PenLibraryGetLastErrorDetails());
            EXPECT_EQ(PenLibrarySubscribeForEvents(handle_, &OnPen, nullptr, nullptr, nullptr, this), 0);
        } else {
            EXPECT_EQ(OrvexPenEmulatorCreate(name.c_str(), &handle_), 0);
            EXPECT_EQ(OrvexPenEmulatorSetEventHandlers(handle_, &OnSerial, nullptr, this), 0);
        }
    }
    Party(const Party&) = delete;
    Party& operator=(const Party&) = delete;

    // Ends `other` from this party's first callback, once both run.
    void Meet(Party& other, std::shared_ptr<std::latch> meeting)
    {
        other_ = &other;
        meeting_ = std::move(meeting);
    }
    // What ending the other gave: its code and details.
    std::future<std::pair<int, std::string>> Outcome() { return outcome_.get_future(); }
    int End() const
    {
        return kind_ == Kind::Manager ? PenLibraryDestroyPenManager(handle_) : OrvexPenEmulatorRelease(handle_);
    }
    Kind kind() const { return kind_; }

private:
    static void OnPen(unsigned int, void* context) { static_cast<Party*>(context)->Fire(); }
    static void OnSerial(const char*, void* context) { static_cast<Party*>(context)->Fire(); }
    // Runs on the thread that delivers the callback. Only the first event counts, and one that
    // arrives before Meet uses up the only try.
    void Fire()
    {
        if (fired_.exchange(true) || other_ == nullptr)
            return;
        // Holds this callback until the partner's has started too. Without it one party could be
        // ended before its own callback ran, and the two would never wait for each other.
        meeting_->arrive_and_wait();
        const int code = other_->End();
        // The details are kept per thread, so they are fetched here, from the half of the library
        // that was asked to end the partner.
        const char* details
            = other_->kind_ == Kind::Manager ? PenLibraryGetLastErrorDetails() : OrvexPenEmulatorGetLastErrorDetails();
        outcome_.set_value({ code, Details(details) });
    }

    Kind kind_;
    uint32_t handle_ = 0;
    Party* other_ = nullptr;
    std::shared_ptr<std::latch> meeting_;
    // Exchanged atomically, so of several events exactly one goes on to the latch.
    std::atomic<bool> fired_ { false };
    std::promise<std::pair<int, std::string>> outcome_;
};

class ALibraryCallback : public HostedService { };

TEST_F(ALibraryCallback, ThatEndsAnotherWhoseCallbackEndsItsOwnerIsRefusedInsteadOfWaitingForEver)
{
    struct Row {
        Kind first, second;
        const char* name;
    };
    // The mixed row shows that the circle is recognised across both halves of the library.
    const Row rows[]
        = { { Kind::Manager, Kind::Manager, "two managers" }, { Kind::Emulator, Kind::Emulator, "two emulators" },
              { Kind::Manager, Kind::Emulator, "a manager and an emulator" } };
    Emulator driver(false);
    // Gives each row a serial of its own, because the driver lives through all rows and a serial
    // in use is refused.
    int n = 0;
    for (const Row& row : rows) {
        Party one(row.first, "one"), two(row.second, "two");
        auto meeting = std::make_shared<std::latch>(2);
        one.Meet(two, meeting);
        two.Meet(one, meeting);
        // Taken before the pen is created, so that the test is ready for a result as soon as the
        // callbacks run.
        auto first = one.Outcome(), second = two.Outcome();
        // Created: the emulators' callbacks; attached: the managers'.
        const std::string serial = "MUTUAL-" + std::to_string(n++);
        const auto pen = driver.CreatePen(serial.c_str());
        // In the mixed row the emulator's callback already waits at the latch from the creation,
        // and this call brings the manager's callback that releases it.
        ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
        OrvexPenEmulatorPenRelease(pen);
        if (first.wait_for(10s) != std::future_status::ready || second.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << row.name << ": each waits for the other's callback for ever";
            // The immediate exit below does not flush the output buffers, so the failure message
            // would otherwise be lost.
            std::fflush(stdout);
            std::_Exit(1); // the two threads cannot be ended
        }
        const auto a = first.get(), b = second.get();
        SCOPED_TRACE(std::string(row.name) + ": " + std::to_string(a.first) + " (" + a.second + "), "
            + std::to_string(b.first) + " (" + b.second + ")");
        // Unequal truth values mean that one succeeded and one failed; both succeeding is as wrong
        // as both failing.
        EXPECT_TRUE((a.first == 0) != (b.first == 0)) << "exactly one of them ends the other";
        const auto& refused = a.first != 0 ? a : b;
        // If the first party was refused, its target, the second, is still there, and the other
        // way round.
        Party& survivor = a.first != 0 ? two : one;
        // The error code belongs to the kind that was to be ended, so the kind of the survivor
        // decides which one is expected.
        EXPECT_EQ(refused.first,
            survivor.kind() == Kind::Manager ? int(PEN_LIBRARY_ERR_WRONG_ARGUMENT)
                                             : int(OrvexPenEmulatorStatusBadArgument));
        EXPECT_NE(refused.second.find("waits for this one to end"), std::string::npos);
        // Called from the test thread. It also leaves no party of this row behind to receive the
        // events of the next one.
        EXPECT_EQ(survivor.End(), 0) << "it is ended once the callbacks returned";
    }
}

} // namespace
