// One client of the TOV service: a reader thread that answers its requests in
// order and a writer thread that drains its bounded outgoing queue, so that a
// slow client never holds up the service or the other clients.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "Session.h"

namespace OrvexTOV {

class PenRegistry;

class ClientConnection : public Session {
public:
    ClientConnection(int fd, PenRegistry& registry, size_t maxFrames, size_t maxBytes);
    ~ClientConnection() override; // joins; Close() first to hurry it

    void Start();
    // Cuts the connection; the threads end soon after.
    void Close();
    bool Finished() const { return finished_.load(); }

    void Send(std::string frame) override;

private:
    void ReadLoop();
    void WriteLoop();
    std::string Peer() const;

    int fd_;
    PenRegistry& registry_;
    size_t maxFrames_;
    size_t maxBytes_;
    std::string peer_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    size_t queuedBytes_ = 0;
    bool closing_ = false;
    bool writing_ = false; // a thread is in send(); the next frame must wait its turn

    std::thread reader_;
    std::thread writer_;
    std::atomic<bool> finished_ { false };
};

} // namespace OrvexTOV
