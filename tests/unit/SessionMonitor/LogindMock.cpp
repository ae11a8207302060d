/*
 * Runs python3-dbusmock's logind template as a child process and shapes it through D-Bus calls on
 * one system bus connection. The constructor starts the process, connects, and polls until the
 * service name has an owner; only then can the other methods reach the mock. Each of them makes a
 * blocking call, so when it returns the mock has already answered. Failed calls end as
 * std::runtime_error through one shared check, and session object paths all come from SessionPath.
 */
#include "LogindMock.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace OrvexTest {

namespace {
constexpr const char* Service = "org.freedesktop.login1";
constexpr const char* ManagerPath = "/org/freedesktop/login1";
constexpr const char* MockInterface = "org.freedesktop.DBus.Mock";

// Frees the error on both paths, so callers never do. The text is copied into a std::string first
// because error.message dies with the error.
void Check(int r, sd_bus_error& error, const char* what)
{
    if (r < 0) {
        std::string message = std::string(what) + ": " + (error.message != nullptr ? error.message : "failed");
        sd_bus_error_free(&error);
        throw std::runtime_error(message);
    }
    sd_bus_error_free(&error);
}
} // namespace

// Its destructor also runs when the LogindMock constructor throws, since bus_ is complete by then;
// a connection that was never opened is null, which sd-bus accepts here.
struct LogindMock::Bus {
    sd_bus* bus = nullptr;
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

LogindMock::LogindMock()
    : bus_(std::make_unique<Bus>())
{
    mock_ = std::make_unique<Background>(
        std::vector<std::string> { "/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind" });
    if (sd_bus_open_system(&bus_->bus) < 0)
        throw std::runtime_error("cannot connect to the private bus");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // Stays 0 when the call itself fails, so an error counts as "not owned yet" and is retried
        // until the deadline.
        int owned = 0;
        if (sd_bus_call_method(bus_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", &error, &reply, "s", Service)
            >= 0)
            sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (owned)
            break;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the logind mock did not start: " + mock_->Err());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The template's GetUser adds a number to a text and fails; answer as logind does.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The five strings are interface, method, input signature, output signature and Python body.
    // For uid 1000 the body answers /org/freedesktop/login1/user/1000, the same path
    // SetDisplaySession builds.
    Check(
        sd_bus_call_method(bus_->bus, Service, ManagerPath, MockInterface, "AddMethod", &error, nullptr, "sssss",
            "org.freedesktop.login1.Manager", "GetUser", "u", "o", "ret = '/org/freedesktop/login1/user/%d' % args[0]"),
        error, "AddMethod GetUser");
}

// Defaulted here because unique_ptr needs the complete Bus type. Members go in reverse order, so
// the connection closes before the mock process object is destroyed.
LogindMock::~LogindMock() = default;

std::string LogindMock::AddSession(const std::string& id, uint32_t uid, bool active)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // A "b" argument is read as an int from the variable arguments, hence 1 or 0 instead of the
    // bool.
    Check(sd_bus_call_method(bus_->bus, Service, ManagerPath, MockInterface, "AddSession", &error, &reply, "ssusb",
              id.c_str(), "seat0", uid, ("user" + std::to_string(uid)).c_str(), active ? 1 : 0),
        error, "AddSession");
    sd_bus_message_unref(reply);
    return SessionPath(id);
}

void LogindMock::SetActive(const std::string& id, bool active)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    Check(sd_bus_set_property(bus_->bus, Service, SessionPath(id).c_str(), "org.freedesktop.login1.Session", "Active",
              &error, "b", active ? 1 : 0),
        error, "Set Active");
}

void LogindMock::AnswerSessionByPID(const std::string& id)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The path is pasted into Python source between single quotes, so the id must not contain a
    // quote or a backslash.
    const std::string code = "ret = '" + SessionPath(id) + "'";
    Check(sd_bus_call_method(bus_->bus, Service, ManagerPath, MockInterface, "AddMethod", &error, nullptr, "sssss",
              "org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o", code.c_str()),
        error, "AddMethod GetSessionByPID");
}

void LogindMock::SetDisplaySession(uint32_t uid, const std::string& id)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const std::string user = "/org/freedesktop/login1/user/" + std::to_string(uid);
    // The struct "(so)" takes its members as separate arguments: the id, then the path.
    Check(sd_bus_set_property(bus_->bus, Service, user.c_str(), "org.freedesktop.login1.User", "Display", &error,
              "(so)", id.c_str(), SessionPath(id).c_str()),
        error, "Set Display");
}

} // namespace OrvexTest
