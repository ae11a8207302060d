// One connection of libOrvexTOVAPI to the TOV service: synchronous requests
// from any thread, each caller reading its own reply, and the service's
// events delivered in order on a thread of the connection's own, so that a
// callback may itself call the library.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Frame.h"
#include "Protocol.h"

namespace OrvexTOV {

struct Reply {
    Wire::Status status = Wire::Status::Ok;
    std::string details;
    std::string fields; // the reply's fields after status and details
};

class Connection {
public:
    using EventHandler = std::function<void(const Wire::Message&)>;

    // Connects to the service's socket and greets it. Null with `error` set
    // ("cannot connect to /var/run/orvex/tov.sock: No such file or directory").
    // When the service answered the greeting with a refusal (access denied,
    // ...), `refusal` gets its status, with `error` as its details.
    static std::shared_ptr<Connection> Open(
        Wire::Role role, const std::string& identity, std::string& error, Reply* refusal = nullptr);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends one request and waits for its reply. False with `error` set when
    // the service cannot be reached any more.
    bool Call(Wire::Op op, std::string fields, Reply& reply, std::string& error);

    // Events go to `handler` on the event thread. Replacing or clearing the
    // handler waits for a call in progress, unless made from that call.
    void SetEventHandler(EventHandler handler);

private:
    struct Pending {
        bool done = false;
        Reply reply;
    };
    struct Events; // shared with the event thread, which may outlive a Connection destroyed from a callback

    Connection(int fd, std::string path);
    bool Start(Wire::Role role, const std::string& identity, std::string& error, Reply* refusal);
    void StartReader();
    void ReadLoop();
    bool ReadAvailable();
    void Fail(const std::string& why);

    int fd_;
    std::string path_;
    std::mutex mutex_;
    std::condition_variable replied_;
    std::map<uint32_t, Pending*> pending_;
    uint32_t nextId_ = 1;
    std::string broken_; // why the connection is gone; empty while it works
    std::mutex sendMutex_;
    // Whoever reads the socket holds readMutex_: a caller waiting for its
    // reply, or else the reader thread.
    std::mutex readMutex_;
    std::string readBuffer_;
    Wire::FrameDecoder decoder_;
    std::mutex readerMutex_; // guards starting reader_ and the event thread
    std::thread reader_;
    std::shared_ptr<Events> events_;
};

} // namespace OrvexTOV
