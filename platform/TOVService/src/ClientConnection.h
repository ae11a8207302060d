// One client of the TOV service, served from the service's event loop: its
// requests are answered one at a time in order (the quick ones on the loop,
// those that may block on the worker pool), and its frames leave through a
// bounded queue, so that a slow client never holds up the service or others.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "OrvexSystem/WorkerPool.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "Frame.h"
#include "RefusalPace.h"
#include "PenClient.h"
#include "RequestBudget.h"

namespace OrvexTOV {

class PenRoster;
class PeerLog;
class ClientConnection;

// What the connections of one service share. The loop-thread fields are
// touched only from the event loop's thread.
struct Transport {
    Transport(boost::asio::io_context& loop_, OrvexSystem::WorkerPool& pool_, OrvexSystem::WorkerPool& checks_,
        PenRoster& roster_, PeerLog& log_, RequestBudget requests_)
        : loop(loop_)
        , pool(pool_)
        , checks(checks_)
        , roster(roster_)
        , log(log_)
        , requests(requests_)
    {
    }

    boost::asio::io_context& loop;
    OrvexSystem::WorkerPool& pool; // requests that may block: the store, large contents
    OrvexSystem::WorkerPool& checks; // requests that hash a password, on workers of their own
    PenRoster& roster;
    PeerLog& log;

    size_t queueFrames = 0; // per client
    size_t queueBytes = 0; // per client
    size_t totalQueueBytes = 0;
    std::chrono::milliseconds greetingTimeout {};
    std::chrono::milliseconds frameTimeout {};

    std::atomic<size_t> queuedBytes { 0 }; // what waits in every client's queue
    // Any thread: the connections started and not closed, so that room in
    // the total is made at the expense of the client that has read nothing
    // for longest. Taken before any connection's own lock, never after.
    std::mutex liveMutex;
    std::unordered_set<ClientConnection*> live;
    RequestBudget requests; // loop thread: requests of greeted clients, received in part or whole, not answered
    // Loop thread: whether the connection may greet now (the caps of greeted
    // connections; a refusal is logged), and that it has.
    std::function<bool(ClientConnection&)> mayGreet;
    std::function<void(ClientConnection&)> greeted;
    std::vector<char> readBuffer; // loop thread: every read lands here first
    RefusalPace refusals; // loop thread: of greetings, per user but root
    std::function<void(ClientConnection&)> closed; // loop thread: a connection has ended
    // Loop thread: a connection may have a deadline from now on (a greeting
    // or frame awaited, frames waiting for the client, ...): the sweep looks soon.
    std::function<void()> deadlineSoon;
};

class ClientConnection : public PenClient, public std::enable_shared_from_this<ClientConnection> {
public:
    using Clock = std::chrono::steady_clock;

    // `fd` is a connected non-blocking socket; it is the connection's once
    // Start() has returned, and the caller's to close when Start() throws.
    ClientConnection(Transport& transport, int fd, const PeerCredentials& credentials);
    ~ClientConnection() override;
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Loop thread: takes the socket, joins the roster and starts reading.
    void Start();
    // Loop thread: leaves the roster and closes the socket at once; `why`,
    // when given, is logged as the reason.
    void Close(const std::string& why = {});
    // Loop thread: closes the connection when it has overrun a time limit.
    void CheckDeadlines(Clock::time_point now);
    // Loop thread: when CheckDeadlines next has something to check, if ever;
    // a time past for a connection cut off from another thread.
    std::optional<Clock::time_point> NextDeadline();

    // Any thread; never blocks. A client whose queue is full is cut off.
    void Send(std::string frame) override;
    // Any thread (the hub's lock held); never blocks. A client that keeps up
    // gets the shared frame straight from it. While frames wait for the
    // client, samples wait beside them, per pen, the motion samples between
    // two transitions coalesced to the latest; they leave as soon as the
    // waiting frames have, or before the next other frame, so that each
    // pen's order and the order with the other events hold. They count
    // against the client's queue budget like any frame.
    void SendSamples(uint32_t pen, const std::string& frame, const pen_sample_t* samples, const bool* transition,
        size_t count) override;

    const std::string& PeerText() const { return peerText_; }
    bool Greeted() const { return greetedHere_; } // loop thread
    // Loop thread, the service's: counted among the connections of users with
    // access (from the start for members of the group), else among those
    // that have not greeted.
    bool inGreetedBudget = false;
    bool OwnsSocket() const { return socket_.is_open(); }

private:
    void StartReading();
    void OnReadable(const boost::system::error_code& error);
    void Process();
    std::optional<std::string> HandleGuarded(const Wire::Message& request, std::string& why);
    bool Answer(const Wire::Message& request, std::optional<std::string> reply, const std::string& why);
    void AcceptGreeting(); // loop thread: the greeting succeeded
    // Loop thread: sends a refused greeting's answer at its user's turn.
    void Refuse(std::string reply);
    template <typename Then> void HoldUntil(Clock::time_point at, Then then);
    bool PeerGone();
    void RunOnPool(Wire::Message request);
    void Defer(Wire::Message request); // loop thread: to the pool, after the SlowIO delay
    void Work(const Wire::Message& request);
    void ArmWriter(); // loop thread
    void OnWritable(const boost::system::error_code& error);
    // Under outMutex_: drops the queue and marks the connection cut.
    void CutLocked();
    // Under outMutex_: the samples held back become frames at the queue's end.
    void FlushHeldSamplesLocked();
    void CloseSoon(); // any thread: Close on the loop
    // Any thread: Send of `frame`; `owned`, when given, holds the same bytes
    // and may be moved into the queue, else they are copied only if they must wait.
    void Enqueue(std::string_view frame, std::string* owned);
    void DeadlineSoon(); // loop thread: tells the service's sweep
    // Any thread, holding no connection's lock: while `bytes` more would pass
    // the total, cuts off the client whose queue has not moved for longest,
    // unless that is this one, so that a client which keeps up is not cut off
    // for what others do not read.
    void MakeRoom(size_t bytes);
    void Unlist(); // leaves transport_.live
    // Loop thread: brings this connection's share of transport_.requests up
    // to date; false when this connection's user passed its share, or the
    // total while holding the most (the connection is closed). The
    // connections of a user holding more give way first.
    bool CountRequestBytes();
    // Loop thread: the connection of `uid` that holds the most request bytes.
    std::shared_ptr<ClientConnection> HoldingMostOf(uid_t uid);

    Transport& transport_;
    boost::asio::posix::stream_descriptor socket_;
    const int fd_;
    const std::string peerText_;
    const Clock::time_point opened_;

    // Loop thread only.
    Wire::FrameDecoder decoder_;
    std::unique_ptr<boost::asio::steady_timer> delay_; // of the SlowIO options or a refusal's turn, while it runs
    std::deque<Wire::Message> requests_; // received, not answered yet
    std::string decodeError_; // the stream broke after the requests above
    size_t partialBytes_ = 0; // of a frame not complete yet
    size_t heldBytes_ = 0; // of requests received whole and not answered yet (queued, waiting, running)
    size_t countedBytes_ = 0; // this connection's share of transport_.requests
    std::optional<Clock::time_point> partialSince_;
    bool reading_ = false;
    bool busy_ = false; // a request runs on a worker, waits for its delay, logind's answer or its refusal's turn
    bool sessionAsked_ = false; // the first request's session answer was asked for
    bool greetedHere_ = false;
    bool draining_ = false; // the peer stopped sending; what is queued still goes out
    Clock::time_point drainUntil_ {};
    bool closed_ = false;
    std::atomic<bool> ended_ { false }; // closed_, for the workers: a request still queued is dropped
    bool joined_ = false; // in the roster

    // Outgoing frames, from any thread. The socket is touched outside the
    // loop only under this mutex and while !cut_, so it is never a closed or
    // reused descriptor.
    std::mutex outMutex_;
    std::deque<std::string> out_;
    size_t outOffset_ = 0; // bytes of out_.front() already sent
    size_t outBytes_ = 0; // what out_ holds, less outOffset_
    bool writerArmed_ = false;
    bool cut_ = false;
    struct HeldSamples {
        std::vector<pen_sample_t> samples;
        std::vector<bool> transition;
        uint32_t coalesced = 0; // motion samples replaced by a later one
    };
    std::map<uint32_t, HeldSamples> heldSamples_; // per pen; counted in outBytes_ too
    size_t heldSampleBytes_ = 0; // of the frames they will make
    Clock::time_point stalledSince_ {};
};

} // namespace OrvexTOV
