// OrvexSystem::LocalSessions over logind's D-Bus API with sd-bus: one thread
// runs an sd-event loop with the bus attached; a question asks the bus who
// owns logind's name, then that owner ListSessions, then GetAll of each of
// the user's sessions, every call bounded by what is left of the question's
// time. A reply counts only from the one it was asked of: sd-bus matches a
// reply to its call by serial alone, so on a bus that does not enforce
// replies anyone could answer in logind's place.
#include "OrvexSystem/LocalSessions.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "OrvexSystem/ThreadName.h"

namespace OrvexSystem {

namespace {

constexpr const char* Service = "org.freedesktop.login1";
constexpr const char* ManagerPath = "/org/freedesktop/login1";
constexpr const char* ManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* SessionInterface = "org.freedesktop.login1.Session";
constexpr const char* PropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* BusName = "org.freedesktop.DBus"; // the bus itself, a sender nobody else can be
constexpr const char* BusPath = "/org/freedesktop/DBus";

// Takes either sign, since sd-bus and sd-event return a negative errno while eventfd leaves a
// positive one in errno: -13 and 13 give the same text.
std::string ErrnoText(int error) { return std::strerror(error < 0 ? -error : error); }

} // namespace

struct LocalSessions::Impl {
    using Clock = std::chrono::steady_clock;

    // One Ask() on its way through the loop thread. It holds its slots, each slot owns a Call, and
    // each Call holds the question again. Finish() breaks that circle by dropping the slots, so a
    // question that has made a call must end there or it is never freed.
    struct Question {
        uid_t uid;
        Answer answer;
        Clock::time_point deadline;
        std::vector<sd_bus_slot*> calls; // open calls; unref'd when answered
        std::string owner; // logind's unique name on the bus, once the bus said it
        // Calls sent whose reply callback has not run yet. Each callback lowers it first, so zero
        // means that no further reply is due.
        size_t open = 0;
        bool active = false;
        bool answered = false;
    };
    // What a reply callback gets: the question and the impl.
    struct Call {
        // A plain pointer is enough: Stop() joins the loop thread before the Impl is destroyed,
        // and callbacks run on that thread.
        Impl* impl;
        std::shared_ptr<Question> question;
    };

    explicit Impl(std::chrono::milliseconds timeout_)
        : timeout(timeout_)
    {
    }

    void Run();
    void Take(); // loop thread: starts the questions queued
    void Start(const std::shared_ptr<Question>& question);
    bool CallAsync(const std::shared_ptr<Question>& question, const char* destination, const char* path,
        const char* interface, const char* member, sd_bus_message_handler_t handler, const char* argument,
        std::string& error);
    void Finish(const std::shared_ptr<Question>& question, std::optional<bool> active, const std::string& error);
    bool EnsureBus(std::string& error);
    // The callbacks are static because the C libraries take plain function pointers; the object
    // comes back through userdata.
    static int OnWake(sd_event_source*, int fd, uint32_t, void* userdata);
    static int OnOwner(sd_bus_message* reply, void* userdata, sd_bus_error*);
    static int OnSessions(sd_bus_message* reply, void* userdata, sd_bus_error*);
    static int OnProperties(sd_bus_message* reply, void* userdata, sd_bus_error*);

    const std::chrono::milliseconds timeout;

    std::mutex mutex;
    std::deque<std::pair<uid_t, Answer>> queued; // guarded by mutex
    bool stopping = false; // guarded by mutex
    bool started = false; // guarded by mutex
    // An eventfd that other threads write to get the loop out of its wait; -1 until the first
    // Ask() and again after Stop().
    int wake = -1;
    std::thread thread;

    // Loop thread only.
    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    // Questions waiting for a reply, kept so that Run() can still answer them when the loop ends.
    std::vector<std::shared_ptr<Question>> open;
};

LocalSessions::LocalSessions(std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(timeout))
{
}

LocalSessions::~LocalSessions() { Stop(); }

// The first question starts the thread, so an object that is never asked costs none. The answer
// normally runs on the loop thread, but on the caller's, before Ask() returns, when the question
// cannot be queued.
void LocalSessions::Ask(uid_t uid, Answer answer)
{
    Impl& impl = *impl_;
    std::string failure;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.stopping) {
            failure = "the service is stopping";
        } else {
            if (!impl.started) {
                impl.started = true;
                impl.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (impl.wake < 0) {
                    failure = "eventfd: " + ErrnoText(errno);
                } else {
                    try {
                        impl.thread = std::thread([&impl] { impl.Run(); });
                    } catch (const std::exception& e) {
                        failure = std::string("cannot start a thread: ") + e.what();
                    }
                }
                // A failed start is final: later questions are refused as if the service were
                // stopping. An eventfd already made stays open until Stop() closes it.
                if (!failure.empty())
                    impl.stopping = true;
            }
            if (failure.empty())
                impl.queued.emplace_back(uid, std::move(answer));
        }
    }
    // Called outside the lock, so an answer that asks again does not deadlock. `answer` is still
    // whole here, as it is moved into the queue only when there is no failure.
    if (!failure.empty()) {
        answer(std::nullopt, failure);
        return;
    }
    const uint64_t one = 1;
    // The result does not matter: a write that would block means the counter is nearly full, and
    // then the loop has a wake-up pending anyway.
    [[maybe_unused]] const ssize_t n = ::write(impl.wake, &one, sizeof one);
}

// A second call, such as the destructor's after an explicit one, finds no descriptor and no thread
// to join and does nothing. The descriptor is closed only after the join, because the loop polls
// it until then.
void LocalSessions::Stop()
{
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        impl.stopping = true;
    }
    if (impl.wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(impl.wake, &one, sizeof one);
    }
    if (impl.thread.joinable())
        impl.thread.join();
    if (impl.wake >= 0)
        ::close(impl.wake);
    impl.wake = -1;
}

void LocalSessions::Impl::Run()
{
    NameThisThread("tov-logind");
    int rc = sd_event_new(&event);
    if (rc >= 0)
        rc = sd_event_add_io(event, nullptr, wake, EPOLLIN, &Impl::OnWake, this);
    if (rc >= 0) {
        Take(); // what came before the loop ran
        rc = sd_event_loop(event);
    }
    // Stopping (or the loop failed): every open question ends with an error.
    std::vector<std::shared_ptr<Question>> left;
    // Moved out first, because Finish() erases from `open` and would upset a loop over it.
    left.swap(open);
    for (const auto& question : left)
        Finish(question, std::nullopt, "the service is stopping");
    std::deque<std::pair<uid_t, Answer>> never;
    {
        // The flag is set under the same lock that empties the queue: a question gets in before
        // the swap and is answered below, or comes later and is refused by Ask(). None is left
        // without an answer.
        std::lock_guard lock(mutex);
        stopping = true;
        never.swap(queued);
    }
    for (auto& [uid, answer] : never)
        answer(std::nullopt, rc < 0 ? "cannot run the event loop: " + ErrnoText(rc) : "the service is stopping");
    if (bus != nullptr)
        bus = sd_bus_flush_close_unref(bus);
    if (event != nullptr)
        event = sd_event_unref(event);
}

int LocalSessions::Impl::OnWake(sd_event_source*, int fd, uint32_t, void* userdata)
{
    uint64_t count;
    // Reading resets the counter, and the next read fails because the descriptor does not block.
    // Left unread, it would stay readable and wake the loop without end. Several writes may merge
    // into one wake-up, which is why Take() empties the whole queue.
    while (::read(fd, &count, sizeof count) > 0) { }
    static_cast<Impl*>(userdata)->Take();
    return 0;
}

// Swaps the queue out under the lock and works on it without the lock, so neither answers nor bus
// calls hold up Ask(). When stopping, it answers only what was queued; Run() ends the questions
// already open once the loop has returned.
void LocalSessions::Impl::Take()
{
    std::deque<std::pair<uid_t, Answer>> taken;
    bool stop;
    {
        std::lock_guard lock(mutex);
        taken.swap(queued);
        stop = stopping;
    }
    if (stop) {
        for (auto& [uid, answer] : taken)
            answer(std::nullopt, "the service is stopping");
        sd_event_exit(event, 0);
        return;
    }
    for (auto& [uid, answer] : taken) {
        auto question = std::make_shared<Question>();
        question->uid = uid;
        question->answer = std::move(answer);
        // The time counts from here, not from Ask(), and covers all the calls of the question
        // together.
        question->deadline = Clock::now() + timeout;
        Start(question);
    }
}

// Connects on the first question and keeps the connection for later ones. On failure `bus` is null
// again, so the next question tries afresh.
bool LocalSessions::Impl::EnsureBus(std::string& error)
{
    if (bus != nullptr && sd_bus_is_open(bus) > 0)
        return true;
    if (bus != nullptr)
        bus = sd_bus_flush_close_unref(bus); // it hung up: ask on a new connection
    int rc = sd_bus_open_system(&bus);
    if (rc >= 0)
        rc = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (rc < 0) {
        error = "cannot connect to the system bus: " + ErrnoText(rc);
        if (bus != nullptr)
            bus = sd_bus_flush_close_unref(bus);
        return false;
    }
    return true;
}

// Sends one call with an optional string argument and makes `handler` run on its reply. On false
// nothing was sent or counted, and the caller must end the question with `error`.
bool LocalSessions::Impl::CallAsync(const std::shared_ptr<Question>& question, const char* destination,
    const char* path, const char* interface, const char* member, sd_bus_message_handler_t handler, const char* argument,
    std::string& error)
{
    // With a timeout of 500 ms and 200 ms spent on the owner's name, ListSessions gets 300 ms and
    // the GetAll calls get what that leaves.
    const auto left = question->deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        error = "logind did not answer within " + std::to_string(timeout.count()) + " ms";
        return false;
    }
    sd_bus_message* message = nullptr;
    int rc = sd_bus_message_new_method_call(bus, &message, destination, path, interface, member);
    if (rc >= 0 && argument != nullptr)
        rc = sd_bus_message_append(message, "s", argument);
    sd_bus_slot* slot = nullptr;
    auto* call = new Call { this, question };
    if (rc >= 0) {
        const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        // A rest below one microsecond is cut to 0, which sd-bus takes as its own default timeout,
        // so 1 is passed instead.
        rc = sd_bus_call_async(bus, &slot, message, handler, call, static_cast<uint64_t>(usec > 0 ? usec : 1));
    }
    // sd-bus keeps its own reference to a message it has accepted. After a failed creation this is
    // null, which unref allows.
    sd_bus_message_unref(message);
    if (rc < 0) {
        // No slot exists to own the Call on this path, so it is freed by hand.
        delete call;
        error = std::string("cannot call logind's ") + member + ": " + ErrnoText(rc);
        return false;
    }
    // The call goes with its slot, whether it is answered or dropped.
    sd_bus_slot_set_destroy_callback(slot, [](void* userdata) { delete static_cast<Call*>(userdata); });
    question->calls.push_back(slot);
    ++question->open;
    return true;
}

void LocalSessions::Impl::Start(const std::shared_ptr<Question>& question)
{
    std::string error;
    if (!EnsureBus(error)
        || !CallAsync(question, BusName, BusPath, BusName, "GetNameOwner", &Impl::OnOwner, Service, error)) {
        Finish(question, std::nullopt, error);
        return;
    }
    open.push_back(question);
}

// The one way a started question ends: true or false is logind's word, nullopt means it could not
// be learnt and `error` says why. Callers pass their own shared_ptr, not an element of `open`,
// since the erase below moves those elements.
void LocalSessions::Impl::Finish(
    const std::shared_ptr<Question>& question, std::optional<bool> active, const std::string& error)
{
    if (question->answered)
        return;
    question->answered = true;
    // Calls still open are dropped; their callbacks never run.
    for (sd_bus_slot* slot : question->calls)
        sd_bus_slot_unref(slot);
    question->calls.clear();
    std::erase(open, question);
    // The answer comes last, from a local, when the question is already off the books.
    Answer answer = std::move(question->answer);
    answer(active, error);
}

namespace {

// A failed reply: why, or empty when the reply is no error.
std::string ErrorOf(sd_bus_message* reply)
{
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error == nullptr)
        return {};
    return std::string("logind answered ") + (error->name != nullptr ? error->name : "an error");
}

// When a call's time runs out, sd-bus makes up an error reply itself. The callbacks test for it
// before the sender, because such a reply does not come from logind and would be reported as a
// foreign one.
bool TimedOut(sd_bus_message* reply)
{
    return sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NO_REPLY)
        || sd_bus_message_is_method_error(reply, SD_BUS_ERROR_TIMEOUT);
}

// Why a reply does not count, or empty when it came from `expected`. The
// bus sets every message's sender, so no client can claim another's.
std::string ForeignSender(sd_bus_message* reply, const std::string& expected)
{
    const char* sender = sd_bus_message_get_sender(reply);
    if (sender != nullptr && expected == sender)
        return {};
    // With ":1.7" expected and ":1.42" answering, this reads "a reply to the question came from
    // :1.42, not logind (:1.7)".
    return std::string("a reply to the question came from ") + (sender != nullptr ? sender : "nobody") + ", not "
        + (expected == BusName ? "the bus" : "logind (" + expected + ")");
}

} // namespace

int LocalSessions::Impl::OnOwner(sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    auto* call = static_cast<Call*>(userdata);
    Impl& impl = *call->impl;
    const std::shared_ptr<Question> question = call->question; // the call may go below
    --question->open;
    if (TimedOut(reply)) {
        impl.Finish(
            question, std::nullopt, "the bus did not answer within " + std::to_string(impl.timeout.count()) + " ms");
        return 0;
    }
    if (std::string foreign = ForeignSender(reply, BusName); !foreign.empty()) {
        impl.Finish(question, std::nullopt, foreign);
        return 0;
    }
    const char* owner = nullptr;
    if (!ErrorOf(reply).empty() || sd_bus_message_read(reply, "s", &owner) <= 0 || owner == nullptr) {
        impl.Finish(question, std::nullopt, "logind is not on the system bus");
        return 0;
    }
    // Copied, because the string read belongs to the reply. Later calls go to this unique name and
    // not to the well-known one, so the sender of their replies can be compared with it.
    question->owner = owner;
    std::string error;
    if (!impl.CallAsync(
            question, owner, ManagerPath, ManagerInterface, "ListSessions", &Impl::OnSessions, nullptr, error))
        impl.Finish(question, std::nullopt, error);
    return 0;
}

int LocalSessions::Impl::OnSessions(sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    auto* call = static_cast<Call*>(userdata);
    Impl& impl = *call->impl;
    const std::shared_ptr<Question> question = call->question; // the call may go below
    --question->open;
    if (!TimedOut(reply)) {
        if (std::string foreign = ForeignSender(reply, question->owner); !foreign.empty()) {
            impl.Finish(question, std::nullopt, foreign);
            return 0;
        }
    }
    if (const std::string error = ErrorOf(reply); !error.empty()) {
        impl.Finish(question, std::nullopt,
            TimedOut(reply) ? "logind did not answer within " + std::to_string(impl.timeout.count()) + " ms" : error);
        return 0;
    }
    std::vector<std::string> paths;
    int rc = sd_bus_message_enter_container(reply, 'a', "(susso)");
    while (rc > 0) {
        const char *id, *user, *seat, *path;
        uint32_t uid = 0;
        rc = sd_bus_message_read(reply, "(susso)", &id, &uid, &user, &seat, &path);
        // The list holds every user's sessions. The strings are read only when rc is positive, as
        // the end of the array leaves them unset, and the path is copied out of the reply.
        if (rc > 0 && uid == question->uid)
            paths.emplace_back(path);
    }
    if (rc < 0 || sd_bus_message_exit_container(reply) < 0) {
        impl.Finish(question, std::nullopt, "logind's list of sessions cannot be read");
        return 0;
    }
    // All sessions are asked at once rather than in turn. If one call cannot be sent, Finish()
    // also drops those sent before it.
    for (const auto& path : paths) {
        std::string error;
        if (!impl.CallAsync(question, question->owner.c_str(), path.c_str(), PropertiesInterface, "GetAll",
                &Impl::OnProperties, SessionInterface, error)) {
            impl.Finish(question, std::nullopt, error);
            return 0;
        }
    }
    // Nothing was sent, so the user has no session: a plain false, not an error.
    if (question->open == 0)
        impl.Finish(question, false, {});
    return 0;
}

int LocalSessions::Impl::OnProperties(sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    auto* call = static_cast<Call*>(userdata);
    Impl& impl = *call->impl;
    const std::shared_ptr<Question> question = call->question;
    --question->open;
    // One session without an answer leaves the whole question unknown, unless another has already
    // ended it with true.
    if (TimedOut(reply)) {
        impl.Finish(
            question, std::nullopt, "logind did not answer within " + std::to_string(impl.timeout.count()) + " ms");
        return 0;
    }
    if (std::string foreign = ForeignSender(reply, question->owner); !foreign.empty()) {
        impl.Finish(question, std::nullopt, foreign);
        return 0;
    }
    // A session that ended between the two questions is not active.
    if (ErrorOf(reply).empty()) {
        // These are ints because sd-bus stores a D-Bus boolean as an int; a C++ bool would be
        // overrun. A session lacking either property is not counted as active.
        int active = 0, remote = 1;
        bool haveActive = false, haveRemote = false;
        int rc = sd_bus_message_enter_container(reply, 'a', "{sv}");
        while (rc > 0) {
            rc = sd_bus_message_enter_container(reply, 'e', "sv");
            if (rc <= 0)
                break;
            const char* name = nullptr;
            rc = sd_bus_message_read(reply, "s", &name);
            if (rc > 0 && std::strcmp(name, "Active") == 0) {
                rc = sd_bus_message_read(reply, "v", "b", &active);
                haveActive = rc > 0;
            } else if (rc > 0 && std::strcmp(name, "Remote") == 0) {
                rc = sd_bus_message_read(reply, "v", "b", &remote);
                haveRemote = rc > 0;
            } else if (rc > 0) {
                // Unwanted values must be skipped, since a container can be left only once its
                // contents are read to the end.
                rc = sd_bus_message_skip(reply, "v");
            }
            if (rc >= 0)
                rc = sd_bus_message_exit_container(reply);
            // Brings any success back to 1 so the loop goes on to the next entry; it ends when no
            // entry is left to enter or on an error.
            if (rc >= 0)
                rc = 1;
        }
        if (rc >= 0 && haveActive && haveRemote && active && !remote)
            question->active = true;
    }
    // The first active local session settles it. With three sessions, an inactive first reply
    // leaves two open; if the second is active and local, the answer is true and the third call is
    // dropped. False has to wait for the last reply.
    if (question->active)
        impl.Finish(question, true, {});
    else if (question->open == 0)
        impl.Finish(question, false, {});
    return 0;
}

} // namespace OrvexSystem
