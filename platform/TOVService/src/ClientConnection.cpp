#include "ClientConnection.h"

#include <boost/asio/post.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "PeerLog.h"
#include "PenRoster.h"
#include "PenSamples.h"
#include "Protocol.h"
#include "RequestTable.h"

namespace OrvexTOV {

namespace {

constexpr const char* LogContext = "IPC";
// Requests taken from one connection before the loop turns to the others.
constexpr int RequestsPerTurn = 64;
// What a client may send before its greeting is answered: one greeting
// (role, identity, flags) in its frame.
constexpr size_t GreetingBytes = Wire::LengthPrefixSize + Wire::HeaderSize + 1 + 4 + Wire::MaxTextSize + 1;
// What a samples event adds to its samples: prefix, header, pen, coalesced, count.
constexpr size_t SampleFrameOverhead = Wire::LengthPrefixSize + Wire::HeaderSize + 12;
// After the peer stops sending, how long its queued frames may take to leave.
constexpr auto DrainTime = std::chrono::seconds(1);

// The status of a reply frame (prefix, header, then the status).
std::optional<Wire::Status> ReplyStatus(const std::string& frame)
{
    constexpr size_t At = Wire::LengthPrefixSize + Wire::HeaderSize;
    if (frame.size() < At + 4)
        return std::nullopt;
    const auto* u = reinterpret_cast<const unsigned char*>(frame.data() + At);
    return static_cast<Wire::Status>(
        uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24);
}

std::string PeerTextOf(const PeerCredentials& peer)
{
    return "client pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid);
}

long long Milliseconds(std::chrono::milliseconds duration) { return static_cast<long long>(duration.count()); }

} // namespace

ClientConnection::ClientConnection(Transport& transport, int fd, const PeerCredentials& credentials)
    : transport_(transport)
    , socket_(transport.loop)
    , fd_(fd)
    , peerText_(PeerTextOf(credentials))
    , opened_(Clock::now())
{
    peer = credentials;
    // Before its greeting a client may send a greeting only: a longer frame
    // is given no room it has not sent.
    decoder_.ReserveUpTo(GreetingBytes);
}

ClientConnection::~ClientConnection()
{
    Unlist();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void ClientConnection::Start()
{
    socket_.assign(fd_); // from here the descriptor is ours to close
    {
        std::lock_guard lock(transport_.liveMutex);
        transport_.live.insert(this);
    }
    transport_.roster.AddClient(this);
    joined_ = true;
    StartReading();
}

void ClientConnection::StartReading()
{
    if (reading_ || closed_ || draining_ || busy_ || !requests_.empty())
        return;
    reading_ = true;
    socket_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
        [self = shared_from_this()](const boost::system::error_code& error) { self->OnReadable(error); });
}

void ClientConnection::OnReadable(const boost::system::error_code& error)
{
    reading_ = false;
    if (closed_)
        return;
    if (error) {
        Close();
        return;
    }
    // One read a turn, of at most the shared buffer's size, so that a large
    // frame takes many turns and the other clients are served between them.
    // The payload of a frame under way is read straight into its request;
    // lengths, headers and small frames land in the shared buffer first.
    auto& buffer = transport_.readBuffer;
    const std::span<char> room = decoder_.Room(buffer.size());
    char* const into = room.empty() ? buffer.data() : room.data();
    const size_t wanted = room.empty() ? buffer.size() : room.size();
    ssize_t n;
    do
        n = ::recv(fd_, into, wanted, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (!room.empty())
        decoder_.Received(n > 0 ? static_cast<size_t>(n) : 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        StartReading();
        return;
    }
    if (n == 0) {
        // The peer has stopped sending; it may still read what is queued for it.
        bool pending;
        {
            std::lock_guard lock(outMutex_);
            pending = !out_.empty();
        }
        if (pending) {
            if (joined_) {
                transport_.roster.RemoveClient(this);
                joined_ = false;
            }
            draining_ = true;
            drainUntil_ = Clock::now() + DrainTime;
            DeadlineSoon();
            return;
        }
    }
    if (n <= 0) {
        Close();
        return;
    }

    if (room.empty())
        decoder_.Feed(buffer.data(), static_cast<size_t>(n));
    bool completed = false;
    while (auto message = decoder_.Next()) {
        heldBytes_ += message->body.size() + Wire::HeaderSize;
        requests_.push_back(std::move(*message));
        completed = true;
    }
    if (decoder_.Failed())
        decodeError_ = decoder_.Error();
    partialBytes_ = decoder_.Failed() ? 0 : decoder_.Buffered();
    if (partialBytes_ == 0) {
        partialSince_.reset();
    } else if (completed || !partialSince_) {
        partialSince_ = Clock::now();
        DeadlineSoon();
    }
    // Before its greeting a client may send the greeting only (the library
    // waits for its answer before anything else).
    if (!greetedHere_ && heldBytes_ + partialBytes_ > GreetingBytes) {
        Close("it sent " + std::to_string(heldBytes_ + partialBytes_) + " bytes before its greeting was answered");
        return;
    }
    if (!CountRequestBytes())
        return;
    Process();
}

bool ClientConnection::CountRequestBytes()
{
    // Ungreeted connections hold a greeting at most and have a budget of
    // their own: they never spend what greeted ones may send.
    const size_t own = closed_ || !greetedHere_ ? 0 : heldBytes_ + partialBytes_;
    const size_t before = countedBytes_;
    RequestBudget& budget = transport_.requests;
    budget.Move(peer.uid, before, own);
    countedBytes_ = own;
    if (own <= before)
        return true; // who did not add to it is not to blame
    if (budget.OverShare(peer.uid)) {
        transport_.log.Log(peer.uid, LogContext, 1,
            "Closing the connection of %s: the requests of user %u not answered yet take %zu bytes, the most one "
            "user's may.",
            peerText_.c_str(), static_cast<unsigned>(peer.uid), budget.Of(peer.uid));
        Close();
        return false;
    }
    // Past the total, the user holding the most gives way, one connection at
    // a time: this one when it is that user's.
    while (const auto most = budget.GivesWay(peer.uid)) {
        const auto other = *most == peer.uid ? nullptr : HoldingMostOf(*most);
        transport_.log.Log(*most, LogContext, 1,
            "Closing the connection of %s: the service holds %zu bytes of requests not answered yet, the most it "
            "allows, and user %u holds the most of them.",
            other ? other->peerText_.c_str() : peerText_.c_str(), budget.Total(), static_cast<unsigned>(*most));
        if (!other) {
            Close();
            return false;
        }
        other->Close();
    }
    return true;
}

std::shared_ptr<ClientConnection> ClientConnection::HoldingMostOf(uid_t uid)
{
    std::lock_guard live(transport_.liveMutex);
    ClientConnection* most = nullptr;
    for (ClientConnection* connection : transport_.live)
        if (connection->peer.uid == uid && connection->countedBytes_ > 0
            && (most == nullptr || connection->countedBytes_ > most->countedBytes_))
            most = connection;
    return most ? most->weak_from_this().lock() : nullptr;
}

void ClientConnection::Process()
{
    if (!greetedHere_ || partialSince_)
        DeadlineSoon(); // the greeting's or the frame's clock runs again
    int turn = 0;
    while (!closed_ && !busy_ && !requests_.empty()) {
        if (++turn > RequestsPerTurn) {
            boost::asio::post(transport_.loop, [self = shared_from_this()] { self->Process(); });
            return;
        }
        if (!sessionAsked_) {
            // The access rule reads logind's answer: get a fresh one first,
            // without holding anything but this connection.
            if (const auto uid = transport_.roster.SessionQuestion(*this, requests_.front())) {
                sessionAsked_ = true;
                busy_ = true;
                transport_.roster.Access().Sessions().Refresh(*uid, [self = shared_from_this()] {
                    boost::asio::post(self->transport_.loop, [self] {
                        self->busy_ = false;
                        if (!self->closed_)
                            self->Process();
                    });
                });
                return;
            }
        }
        sessionAsked_ = false;
        Wire::Message request = std::move(requests_.front());
        requests_.pop_front();
        // Where it runs is its row's (RequestTable.h): the loop answers what
        // touches memory and sends without blocking, under locks that no disk work
        // holds; the rest goes to the workers, one request of a connection at a time.
        if (!Requests::AnsweredOnTheLoop(request.code, request.body.size())) {
            Defer(std::move(request));
            return;
        }
        const bool hello = static_cast<Wire::Op>(request.code) == Wire::Op::Hello;
        if (hello && !greetedHere_ && transport_.mayGreet && !transport_.mayGreet(*this)) {
            Close();
            return;
        }
        std::string why;
        auto reply = HandleGuarded(request, why);
        heldBytes_ -= std::min(heldBytes_, request.body.size() + Wire::HeaderSize);
        if (!Answer(request, std::move(reply), why))
            return;
        CountRequestBytes(); // never more than before
    }
    if (closed_ || busy_ || !requests_.empty())
        return;
    if (!decodeError_.empty()) {
        Close(decodeError_);
        return;
    }
    StartReading();
}

// The roster's answer; an exception that escapes it closes only this connection.
std::optional<std::string> ClientConnection::HandleGuarded(const Wire::Message& request, std::string& why)
{
    try {
        return transport_.roster.Handle(*this, request, why);
    } catch (const std::exception& e) {
        why = std::string("its request ") + std::to_string(request.code) + " failed: " + e.what();
        return std::nullopt;
    }
}

// Loop thread. False when the connection was closed instead.
bool ClientConnection::Answer(const Wire::Message& request, std::optional<std::string> reply, const std::string& why)
{
    if (!reply) {
        Close(why);
        return false;
    }
    if (static_cast<Wire::Op>(request.code) == Wire::Op::Hello && !greetedHere_) {
        if (ReplyStatus(*reply) != Wire::Status::Ok) {
            Refuse(std::move(*reply));
            return true;
        }
        AcceptGreeting();
    }
    Send(std::move(*reply));
    return true;
}

// Loop thread: the greeting was answered with success; from now on the
// connection may send frames of any size and counts among the greeted.
void ClientConnection::AcceptGreeting()
{
    greetedHere_ = true;
    decoder_.ReserveUpTo(Wire::MaxPayloadSize);
    if (transport_.greeted)
        transport_.greeted(*this);
}

// Loop thread: the connection's requests wait until `at` (on the one timer
// of the SlowIO delays and the refusals' turns), then `then` runs unless the
// connection has closed meanwhile.
template <typename Then> void ClientConnection::HoldUntil(Clock::time_point at, Then then)
{
    busy_ = true;
    if (!delay_)
        delay_ = std::make_unique<boost::asio::steady_timer>(transport_.loop);
    delay_->expires_at(at);
    delay_->async_wait(
        [self = shared_from_this(), then = std::move(then)](const boost::system::error_code& error) mutable {
            if (!error && !self->closed_)
                then(*self);
        });
}

void ClientConnection::Refuse(std::string reply)
{
    const auto now = Clock::now();
    const auto at = peer.uid == 0 ? now : transport_.refusals.Book(peer.uid, now);
    if (at <= now) {
        Send(std::move(reply));
        return;
    }
    HoldUntil(at, [reply = std::move(reply)](ClientConnection& self) mutable {
        self.busy_ = false;
        self.Send(std::move(reply));
        self.Process();
    });
}

// The delays of the SlowIO options are timers, so that a slow transfer holds
// no worker; the roster names a delay only after the ownership check.
void ClientConnection::Defer(Wire::Message request)
{
    const auto delay = transport_.roster.TransferDelay(*this, request);
    if (delay <= std::chrono::milliseconds::zero()) {
        RunOnPool(std::move(request));
        return;
    }
    HoldUntil(Clock::now() + delay,
        [request = std::move(request)](ClientConnection& self) mutable { self.RunOnPool(std::move(request)); });
}

void ClientConnection::RunOnPool(Wire::Message request)
{
    busy_ = true;
    const bool check = Requests::HashesAPassword(request.code);
    auto job = [self = shared_from_this(), request = std::move(request), check]() mutable {
        if (self->ended_)
            return; // closed while it waited: nobody waits for its answer
        // The loop reads no more of a busy connection, so it learns only now
        // of a peer that left while its check waited: a flood of checks from
        // connections already closed does not go on for seconds after it.
        if (check && self->PeerGone()) {
            boost::asio::post(self->transport_.loop, [self] {
                self->busy_ = false;
                self->Close();
            });
            return;
        }
        try {
            self->Work(request);
        } catch (...) {
            // Out of memory on the way: this connection cannot go on, the service can.
            {
                std::lock_guard lock(self->outMutex_);
                self->CutLocked();
            }
            self->CloseSoon();
        }
    };
    try {
        (check ? transport_.checks : transport_.pool).Post(peer.uid, std::move(job));
    } catch (const std::exception& e) {
        busy_ = false;
        Close(std::string("its request cannot be queued: ") + e.what());
    }
}

// Any thread: whether the peer closed its end altogether, reading included.
bool ClientConnection::PeerGone()
{
    std::lock_guard lock(outMutex_);
    if (cut_)
        return true;
    pollfd events { fd_, POLLRDHUP, 0 }; // the socket stays open while the lock is held
    return ::poll(&events, 1, 0) == 1 && (events.revents & POLLHUP) != 0;
}

// On a pool thread: answers one request, then lets the loop take the next.
void ClientConnection::Work(const Wire::Message& request)
{
    std::string why;
    auto reply = HandleGuarded(request, why);
    // The reply leaves from here when the socket takes it; the loop only
    // learns that the next request may go.
    const bool greeted
        = reply && static_cast<Wire::Op>(request.code) == Wire::Op::Hello && ReplyStatus(*reply) == Wire::Status::Ok;
    if (reply)
        Send(std::move(*reply));
    const size_t size = request.body.size() + Wire::HeaderSize;
    boost::asio::post(
        transport_.loop, [self = shared_from_this(), failed = !reply, greeted, size, why = std::move(why)] {
            self->busy_ = false;
            self->heldBytes_ -= std::min(self->heldBytes_, size);
            if (self->closed_)
                return;
            self->CountRequestBytes();
            if (failed) {
                self->Close(why);
                return;
            }
            if (greeted && !self->greetedHere_)
                self->AcceptGreeting();
            if (self->partialSince_)
                self->partialSince_ = Clock::now(); // the peer's clock stood still while we worked
            self->Process();
        });
}

void ClientConnection::Unlist()
{
    std::lock_guard lock(transport_.liveMutex);
    transport_.live.erase(this);
}

void ClientConnection::MakeRoom(size_t bytes)
{
    while (transport_.queuedBytes.load() + bytes > transport_.totalQueueBytes) {
        std::shared_ptr<ClientConnection> stalest;
        {
            std::lock_guard live(transport_.liveMutex);
            ClientConnection* found = nullptr;
            Clock::time_point since {};
            for (ClientConnection* connection : transport_.live) {
                std::lock_guard lock(connection->outMutex_);
                if (connection->cut_ || connection->out_.empty())
                    continue; // nothing waits: it keeps up
                if (found == nullptr || connection->stalledSince_ < since) {
                    found = connection;
                    since = connection->stalledSince_;
                }
            }
            if (found == nullptr || found == this)
                return; // the total's own rule decides (Send)
            stalest = found->weak_from_this().lock();
        }
        if (!stalest)
            return; // going away: its bytes go with it
        {
            std::lock_guard lock(stalest->outMutex_);
            if (stalest->cut_ || stalest->out_.empty())
                continue; // it caught up meanwhile: look again
            transport_.log.Log(stalest->peer.uid, LogContext, 1,
                "Disconnecting %s (%s): it does not read, and %zu frames of %zu bytes are waiting while all clients' "
                "queues are full.",
                stalest->peerText_.c_str(), stalest->identity.c_str(), stalest->out_.size(), stalest->outBytes_);
            stalest->CutLocked();
        }
        stalest->CloseSoon();
    }
}

void ClientConnection::Send(std::string frame) { Enqueue(frame, &frame); }

void ClientConnection::Enqueue(std::string_view frame, std::string* owned)
{
    // Room for the whole frame, in case the socket takes none of it.
    MakeRoom(frame.size());
    std::unique_lock lock(outMutex_);
    if (cut_)
        return;
    // Samples held back go first: every pen's events stay in order.
    if (!heldSamples_.empty())
        FlushHeldSamplesLocked();
    size_t sent = 0;
    if (out_.empty()) {
        // Nothing waiting: hand the frame to the socket right away, from this thread.
        ssize_t n;
        do
            n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(frame.size()))
            return;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            CutLocked();
            lock.unlock();
            CloseSoon();
            return;
        }
        sent = n > 0 ? static_cast<size_t>(n) : 0;
    }
    const size_t rest = frame.size() - sent;
    const size_t total = transport_.queuedBytes.fetch_add(rest) + rest;
    if (out_.size() >= transport_.queueFrames || outBytes_ + rest > transport_.queueBytes
        || total > transport_.totalQueueBytes) {
        transport_.queuedBytes -= rest;
        const bool own = out_.size() >= transport_.queueFrames || outBytes_ + rest > transport_.queueBytes;
        transport_.log.Log(peer.uid, LogContext, 1,
            "Disconnecting %s (%s): it does not read, and %zu frames of %zu bytes are waiting%s.", peerText_.c_str(),
            identity.c_str(), out_.size(), outBytes_, own ? "" : " while all clients' queues are full");
        CutLocked();
        lock.unlock();
        CloseSoon();
        return;
    }
    if (out_.empty()) {
        outOffset_ = sent;
        stalledSince_ = Clock::now();
    }
    outBytes_ += rest;
    out_.push_back(owned != nullptr ? std::move(*owned) : std::string(frame)); // a shared frame is copied only to wait
    if (!writerArmed_) {
        writerArmed_ = true;
        lock.unlock();
        boost::asio::post(transport_.loop, [self = shared_from_this()] { self->ArmWriter(); });
    }
}

void ClientConnection::SendSamples(
    uint32_t pen, const std::string& frame, const pen_sample_t* samples, const bool* transition, size_t count)
{
    MakeRoom(count * Wire::SampleSize + SampleFrameOverhead);
    std::unique_lock lock(outMutex_);
    if (cut_ || count == 0)
        return;
    if (out_.empty() && heldSamples_.empty()) {
        // Keeping up: the batch goes as it came, from the frame every such manager shares.
        lock.unlock();
        Enqueue(frame, nullptr);
        return;
    }
    const bool fresh = heldSamples_.count(pen) == 0;
    HeldSamples& held = heldSamples_[pen];
    size_t added = fresh ? SampleFrameOverhead : 0;
    for (size_t i = 0; i < count; ++i) {
        if (!transition[i] && !held.samples.empty() && !held.transition.back()) {
            held.samples.back() = samples[i];
            ++held.coalesced;
            continue;
        }
        held.samples.push_back(samples[i]);
        held.transition.push_back(transition[i]);
        added += Wire::SampleSize;
        if (held.samples.size() % Wire::MaxSamplesPerBatch == 1 && held.samples.size() > 1)
            added += SampleFrameOverhead; // a frame more
    }
    heldSampleBytes_ += added;
    const size_t total = transport_.queuedBytes.fetch_add(added) + added;
    outBytes_ += added;
    if (outBytes_ > transport_.queueBytes || total > transport_.totalQueueBytes) {
        const bool own = outBytes_ > transport_.queueBytes;
        transport_.log.Log(peer.uid, LogContext, 1,
            "Disconnecting %s (%s): it does not read, and %zu frames of %zu bytes are waiting%s.", peerText_.c_str(),
            identity.c_str(), out_.size(), outBytes_, own ? "" : " while all clients' queues are full");
        CutLocked();
        lock.unlock();
        CloseSoon();
        return;
    }
    if (!writerArmed_) {
        writerArmed_ = true;
        lock.unlock();
        boost::asio::post(transport_.loop, [self = shared_from_this()] { self->ArmWriter(); });
    }
}

void ClientConnection::FlushHeldSamplesLocked()
{
    // The frames replace the estimate they were counted with.
    outBytes_ -= heldSampleBytes_;
    transport_.queuedBytes -= heldSampleBytes_;
    heldSampleBytes_ = 0;
    for (auto& [pen, held] : heldSamples_) {
        uint32_t coalesced = held.coalesced;
        for (size_t start = 0; start < held.samples.size(); start += Wire::MaxSamplesPerBatch) {
            const size_t count = std::min<size_t>(Wire::MaxSamplesPerBatch, held.samples.size() - start);
            Wire::Writer writer(Wire::Kind::Event, static_cast<uint16_t>(Wire::Event::Samples), 0);
            std::string encoded;
            Wire::AppendSamples(encoded, held.samples.data() + start, count);
            writer.U32(pen).U32(std::exchange(coalesced, 0)).U32(static_cast<uint32_t>(count)).Raw(encoded);
            std::string frame = writer.Finish();
            if (out_.empty()) {
                outOffset_ = 0;
                stalledSince_ = Clock::now();
            }
            outBytes_ += frame.size();
            transport_.queuedBytes += frame.size();
            out_.push_back(std::move(frame));
        }
    }
    heldSamples_.clear();
}

void ClientConnection::ArmWriter()
{
    if (closed_)
        return;
    DeadlineSoon(); // frames wait for the client: the clock of the first runs
    socket_.async_wait(boost::asio::posix::stream_descriptor::wait_write,
        [self = shared_from_this()](const boost::system::error_code& error) { self->OnWritable(error); });
}

void ClientConnection::OnWritable(const boost::system::error_code& error)
{
    if (closed_)
        return;
    bool broken = static_cast<bool>(error);
    bool finished = false;
    {
        std::lock_guard lock(outMutex_);
        if (out_.empty() && !heldSamples_.empty() && !cut_)
            FlushHeldSamplesLocked();
        while (!broken && !cut_ && !out_.empty()) {
            const std::string& frame = out_.front();
            ssize_t n;
            do
                n = ::send(fd_, frame.data() + outOffset_, frame.size() - outOffset_, MSG_NOSIGNAL | MSG_DONTWAIT);
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                broken = errno != EAGAIN && errno != EWOULDBLOCK;
                break;
            }
            stalledSince_ = Clock::now();
            outOffset_ += static_cast<size_t>(n);
            outBytes_ -= static_cast<size_t>(n);
            transport_.queuedBytes -= static_cast<size_t>(n);
            if (outOffset_ == frame.size()) {
                out_.pop_front();
                outOffset_ = 0;
                // The client caught up with what waited: the samples held beside it follow.
                if (out_.empty() && !heldSamples_.empty())
                    FlushHeldSamplesLocked();
            }
        }
        if (broken || cut_) {
            CutLocked();
            broken = true; // cut off from another thread: its Close may not have come yet
        } else if (out_.empty() && heldSamples_.empty()) {
            writerArmed_ = false;
            finished = draining_;
        }
    }
    if (broken || finished) {
        Close();
        return;
    }
    bool more;
    {
        std::lock_guard lock(outMutex_);
        more = writerArmed_;
    }
    if (more)
        ArmWriter();
}

void ClientConnection::CutLocked()
{
    cut_ = true;
    heldSamples_.clear();
    heldSampleBytes_ = 0;
    transport_.queuedBytes -= outBytes_;
    outBytes_ = 0;
    out_.clear();
    outOffset_ = 0;
}

void ClientConnection::CloseSoon()
{
    try {
        boost::asio::post(transport_.loop, [self = shared_from_this()] { self->Close(); });
    } catch (const std::exception&) {
        // Cut already: the sweep closes it.
    }
}

void ClientConnection::DeadlineSoon()
{
    if (transport_.deadlineSoon)
        transport_.deadlineSoon();
}

std::optional<ClientConnection::Clock::time_point> ClientConnection::NextDeadline()
{
    if (closed_)
        return std::nullopt;
    std::optional<Clock::time_point> next;
    const auto consider = [&next](Clock::time_point at) {
        if (!next || at < *next)
            next = at;
    };
    if (draining_)
        consider(drainUntil_);
    if (!greetedHere_ && !busy_)
        consider(opened_ + transport_.greetingTimeout);
    if (partialSince_ && !busy_)
        consider(*partialSince_ + transport_.frameTimeout);
    std::lock_guard lock(outMutex_);
    if (cut_)
        consider(Clock::time_point::min());
    else if (!out_.empty())
        consider(stalledSince_ + transport_.frameTimeout);
    return next;
}

void ClientConnection::CheckDeadlines(Clock::time_point now)
{
    if (closed_)
        return;
    if (draining_ && now >= drainUntil_) {
        Close();
        return;
    }
    if (!greetedHere_ && !busy_ && now - opened_ >= transport_.greetingTimeout) {
        Close("it did not greet within " + std::to_string(Milliseconds(transport_.greetingTimeout)) + " ms");
        return;
    }
    if (partialSince_ && !busy_ && now - *partialSince_ >= transport_.frameTimeout) {
        Close("it left a frame half-sent for " + std::to_string(Milliseconds(transport_.frameTimeout)) + " ms");
        return;
    }
    bool stalled;
    bool cut;
    {
        std::lock_guard lock(outMutex_);
        cut = cut_;
        stalled = !out_.empty() && now - stalledSince_ >= transport_.frameTimeout;
    }
    if (stalled)
        Close("it has not read a frame for " + std::to_string(Milliseconds(transport_.frameTimeout)) + " ms");
    else if (cut)
        Close();
}

void ClientConnection::Close(const std::string& why)
{
    if (closed_)
        return;
    auto self = shared_from_this(); // the owner lets go below
    closed_ = true;
    ended_ = true;
    Unlist();
    if (!why.empty())
        transport_.log.Log(
            peer.uid, LogContext, 1, "Closing the connection of %s: %s.", peerText_.c_str(), why.c_str());
    if (joined_) {
        transport_.roster.RemoveClient(this);
        joined_ = false;
    }
    {
        std::lock_guard lock(outMutex_);
        CutLocked();
    }
    partialBytes_ = 0;
    heldBytes_ = 0;
    CountRequestBytes(); // gives back its share
    requests_.clear();
    decoder_ = Wire::FrameDecoder(); // gives back the room of a frame under way
    if (delay_)
        delay_->cancel();
    boost::system::error_code ignored;
    socket_.close(ignored); // pending waits end with operation_aborted
    if (transport_.closed)
        transport_.closed(*this);
}

} // namespace OrvexTOV
