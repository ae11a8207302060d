// One connection of libOrvexTOVAPI to the TOV service: synchronous requests
// from any thread, each caller reading its own reply from the socket, and the
// service's events delivered in order on a thread of the connection's own,
// which reads them itself, so that a callback may itself call the library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Frame.h"
#include "Protocol.h"

namespace OrvexTOV {

struct Reply {
    Wire::Status status = Wire::Status::Ok;
    std::string details;
    std::string fields; // the reply's fields after status and details
};

// Why a request got no reply: the service cannot be reached (or went away),
// or it did not answer within the reply timeout.
struct CallError {
    bool timedOut = false;
    std::string text;
    // No byte of the request left: the connection was gone before it, or
    // the service had hung up (EPIPE), so the service never saw it.
    bool unsent = false;
};

// How long a request may go unanswered: ORVEX_TOV_REPLY_TIMEOUT in seconds (a
// positive number, fractions allowed, at most a day), else 30 s, longer than
// the slowest request (an object transfer with UltraSlowIO, a password check).
std::chrono::milliseconds ReplyTimeout();

// Requests of this process that may have changed what the pen events tell
// managers (Wire::ChangesPenAttributes), counted as their calls end.
uint64_t PenChangesMade();

class Connection {
public:
    using EventHandler = std::function<void(const Wire::Message&)>;
    enum class Verdict { Deliver, Keep, Malformed };
    // Sees every event in stream order, on whichever thread reads it from the
    // socket, before it is queued for the handler; `beforeGreeting` marks those
    // the service sent ahead of its reply to Hello, which never reach the
    // handler. Deliver queues the event for the handler, Keep does not, and
    // Malformed closes the connection. It must be quick, and must not call
    // the connection.
    using EventFilter = std::function<Verdict(const Wire::Message&, bool beforeGreeting)>;

    // Not a code the service sends: once a connection with an event thread
    // is lost, its handler gets one event of this code after every event
    // that came before. Its body is one byte: 1 when the service hung up
    // (HungUp), 0 when the connection was closed here.
    static constexpr uint16_t LostEvent = 0xffff;

    // Connects to the service's socket and greets it with `flags`
    // (Wire::HelloFlags). Null with `error` set ("cannot connect to
    // /var/run/orvex/tov.sock: No such file or directory"). When the service
    // answered the greeting with a refusal (access denied, ...), `refusal`
    // gets its status, with `error` as its details. `handler`, when given,
    // is the event handler from the start, so that no event is missed.
    static std::shared_ptr<Connection> Open(Wire::Role role, const std::string& identity, uint8_t flags,
        EventFilter filter, CallError& error, Reply* refusal = nullptr, EventHandler handler = nullptr);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends one request and waits for its reply. False with `error` set when
    // the service cannot be reached any more or did not answer in time; after
    // a timeout the connection is closed, so no late reply is ever taken for
    // another request's.
    bool Call(Wire::Op op, std::string_view fields, Reply& reply, CallError& error);

    // False with `error` set once the connection is known to be gone; with
    // `probe`, its peer's hang-up too, even before a reader saw it (one
    // system call).
    bool Alive(CallError& error, bool probe);

    // Whether the connection is gone because the service hung up (it stopped
    // or restarted), rather than closed here (a timeout, a malformed frame).
    bool HungUp() const;
    // Whether this process is a child (fork) of the one that opened it.
    bool Inherited() const;

    // Events go to `handler` on the event thread. Replacing or clearing the
    // handler waits for a call in progress, unless made from that call.
    void SetEventHandler(EventHandler handler);

private:
    // Everything the connection's threads use: they may outlive a Connection
    // destroyed from one of its own callbacks.
    struct Core;

    explicit Connection(std::shared_ptr<Core> core);
    bool Start(Wire::Role role, const std::string& identity, uint8_t flags, CallError& error, Reply* refusal);

    std::shared_ptr<Core> core_;
};

} // namespace OrvexTOV
