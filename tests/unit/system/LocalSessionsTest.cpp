// LocalSessions against python3-dbusmock's logind on a private bus, and
// against a peer of that bus that answers logind's calls in its place.
#include "OrvexSystem/LocalSessions.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "LogindMock.h"
#include "PrivateBus.h"

namespace {

using namespace std::chrono_literals;

struct Answered {
    std::optional<bool> active;
    std::string error;
};

Answered Ask(OrvexSystem::LocalSessions& sessions, uid_t uid)
{
    auto promise = std::make_shared<std::promise<Answered>>();
    auto answer = promise->get_future();
    sessions.Ask(uid, [promise](std::optional<bool> active, const std::string& error) {
        promise->set_value({ active, error });
    });
    if (answer.wait_for(10s) != std::future_status::ready)
        throw std::runtime_error("LocalSessions gave no answer");
    return answer.get();
}

// A peer of the bus that watches every call to logind's manager and to any
// object's properties (eavesdropping) and answers each at once, in logind's
// place: the user has one session, active and local.
class FalseLogind {
public:
    explicit FalseLogind(uid_t uid)
        : uid_(uid)
    {
        if (sd_bus_open_system(&bus_) < 0)
            throw std::runtime_error("cannot connect to the private bus");
        // sd-bus's own matches know no eavesdropping: the rules go to the bus
        // as they are, and a filter sees every message that arrives.
        if (sd_bus_add_filter(bus_, nullptr, &FalseLogind::OnCall, this) < 0)
            throw std::runtime_error("cannot filter the bus's messages");
        for (const char* rule :
            { "eavesdrop='true',type='method_call',interface='org.freedesktop.login1.Manager',member='ListSessions'",
                "eavesdrop='true',type='method_call',interface='org.freedesktop.DBus.Properties',member='GetAll'" }) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "AddMatch", &error, nullptr, "s", rule);
            const std::string why = error.message != nullptr ? error.message : "";
            sd_bus_error_free(&error);
            if (r < 0)
                throw std::runtime_error("cannot watch the bus: " + why);
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                int r;
                while ((r = sd_bus_process(bus_, nullptr)) > 0) { }
                if (r < 0)
                    return;
                sd_bus_wait(bus_, 50'000);
            }
        });
    }

    ~FalseLogind()
    {
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }

    int Forged() const { return forged_; }

private:
    static int OnCall(sd_bus_message* call, void* userdata, sd_bus_error*)
    {
        auto& self = *static_cast<FalseLogind*>(userdata);
        if (!sd_bus_message_is_method_call(call, "org.freedesktop.login1.Manager", "ListSessions")
            && !sd_bus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "GetAll"))
            return 0;
        sd_bus_message* reply = nullptr;
        if (sd_bus_message_new_method_return(call, &reply) < 0)
            return 0;
        int r;
        if (std::strcmp(sd_bus_message_get_member(call), "ListSessions") == 0)
            r = sd_bus_message_append(reply, "a(susso)", 1, "c1", uint32_t(self.uid_), "someone", "seat0",
                "/org/freedesktop/login1/session/c1");
        else
            r = sd_bus_message_append(reply, "a{sv}", 2, "Active", "b", 1, "Remote", "b", 0);
        if (r >= 0 && sd_bus_send(self.bus_, reply, nullptr) >= 0)
            ++self.forged_;
        sd_bus_message_unref(reply);
        return 1; // answered: no "unknown object" error from this peer as well
    }

    const uid_t uid_;
    sd_bus* bus_ = nullptr;
    std::atomic<bool> stop_ { false };
    std::atomic<int> forged_ { 0 };
    std::thread thread_;
};

constexpr uid_t User = 4242;

TEST(LocalSessions, AnswersWhatLogindSays)
{
    OrvexTest::PrivateBus bus;
    OrvexTest::LogindMock logind;
    logind.AddSession("s1", User, false);
    logind.AddSession("s2", User + 1, true);
    OrvexSystem::LocalSessions sessions(5s);

    Answered answered = Ask(sessions, User);
    EXPECT_EQ(answered.active, std::optional(false)) << answered.error;
    logind.SetActive("s1", true);
    answered = Ask(sessions, User);
    EXPECT_EQ(answered.active, std::optional(true)) << answered.error;
}

// On a bus whose policy does not enforce replies, any peer that sees the
// calls (eavesdropping) can answer them before logind does: sd-bus matches
// a reply to its call by serial alone. Logind is stopped here so that the
// false answers always come first; the user has no session at all.
TEST(LocalSessions, TakesNoReplyFromAnyoneButLogind)
{
    OrvexTest::PrivateBus bus(OrvexTest::PrivateBus::Replies::AnyReply);
    OrvexTest::LogindMock logind;
    FalseLogind attacker(User);
    OrvexSystem::LocalSessions sessions(3s);
    Answered answered;
    {
        struct Stopped {
            pid_t pid;
            explicit Stopped(pid_t p)
                : pid(p)
            {
                ::kill(pid, SIGSTOP);
            }
            ~Stopped() { ::kill(pid, SIGCONT); }
        } stopped(logind.Pid());
        answered = Ask(sessions, User);
    }

    EXPECT_GE(attacker.Forged(), 1); // the false answer was sent, and was let through by the bus
    EXPECT_NE(answered.active, std::optional(true)) << "a session was taken as active on a forged reply";
    EXPECT_NE(answered.error.find("a reply to the question came from"), std::string::npos) << answered.error;
}

} // namespace
