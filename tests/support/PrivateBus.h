// A private dbus-daemon standing in for the system bus: while it lives,
// DBUS_SYSTEM_BUS_ADDRESS (and DBUS_SESSION_BUS_ADDRESS) point at it, in this
// process and in every child started afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace OrvexTest {

class PrivateBus {
public:
    // What the bus lets through: a system bus's policy delivers a method
    // return only to the caller it answers, and only from the one called;
    // `AnyReply` also lets any peer send a reply nobody asked it for, as a
    // bus whose policy does not enforce replies does.
    enum class Replies { Requested, AnyReply };

    explicit PrivateBus(Replies replies = Replies::Requested);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& Address() const { return address_; }
    // The bus's socket file (for bind-mounting over /run/dbus in a namespace).
    const std::filesystem::path& SocketPath() const { return socket_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path socket_;
    std::string address_;
    pid_t pid_ = -1;
    std::string previousSystem_, previousSession_;
    bool hadSystem_ = false, hadSession_ = false;
};

} // namespace OrvexTest
