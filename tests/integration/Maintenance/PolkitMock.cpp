/*
 * Runs a mocked polkitd as a child process and steers it over D-Bus. The constructor starts the
 * process and returns once its bus name has an owner, so later calls find it in place. The control
 * calls each open a connection of their own and turn a failure into an exception that ends the
 * test. The log is read from the file the process writes, so it shows the calls noted up to that
 * moment.
 */
#include "PolkitMock.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

constexpr const char* Name = "org.freedesktop.PolicyKit1";
constexpr const char* Path = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* MockInterface = "org.freedesktop.DBus.Mock";

// A connection for the length of one scope, closed on exceptions too. sd_bus_open_system follows
// DBUS_SYSTEM_BUS_ADDRESS where it is set, which is how a private bus takes the place of the real
// one.
struct Bus {
    sd_bus* bus = nullptr;
    Bus()
    {
        if (sd_bus_open_system(&bus) < 0)
            throw std::runtime_error("cannot reach the private bus");
    }
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

void Check(int result, sd_bus_error& error, const char* what)
{
    if (result < 0) {
        // The text is copied before the error is freed, as error.message belongs to it.
        std::string message = std::string(what) + ": " + (error.message ? error.message : "failed");
        sd_bus_error_free(&error);
        throw std::runtime_error(message);
    }
    sd_bus_error_free(&error);
}

} // namespace

PolkitMock::PolkitMock()
{
    mock_ = std::make_unique<OrvexTest::Background>(std::vector<std::string> { "/usr/bin/python3", "-m", "dbusmock",
        "--system", "--template", "polkitd", "-l", (scratch_.Root() / "polkitd.log").string() });
    Bus bus;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        sd_bus_message* reply = nullptr;
        // An int and not a bool, because sd-bus writes a D-Bus boolean as an int. A failed call
        // leaves it 0 and counts as not there yet, so the loop tries again until the deadline.
        int owned = 0;
        if (sd_bus_call_method(bus.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", nullptr, &reply, "s", Name)
            >= 0)
            sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        if (owned)
            break;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the polkitd mock did not start: " + mock_->Err());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PolkitMock::SetAllowed(const std::vector<std::string>& actions)
{
    Bus bus;
    sd_bus_message* call = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message_new_method_call(bus.bus, &call, Name, Path, MockInterface, "SetAllowed");
    // The array is built element by element since its length is known only at run time. An empty
    // list gives an empty array, which allows no action.
    sd_bus_message_open_container(call, 'a', "s");
    for (const auto& action : actions)
        sd_bus_message_append(call, "s", action.c_str());
    sd_bus_message_close_container(call);
    int result = sd_bus_call(bus.bus, call, 0, &error, nullptr);
    // Released before Check, which may throw.
    sd_bus_message_unref(call);
    Check(result, error, "SetAllowed");
}

void PolkitMock::AddMethod(
    const std::string& name, const std::string& in, const std::string& out, const std::string& code)
{
    Bus bus;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The five strings are the interface, the method's name, its input and output signatures and
    // the Python body. error is passed by reference, so Check sees what the call has put into it.
    Check(sd_bus_call_method(bus.bus, Name, Path, MockInterface, "AddMethod", &error, nullptr, "sssss",
              "org.freedesktop.PolicyKit1.Authority", name.c_str(), in.c_str(), out.c_str(), code.c_str()),
        error, "AddMethod");
}

std::string PolkitMock::Log() const { return OrvexTest::Sandbox::ReadFile(scratch_.Root() / "polkitd.log"); }
