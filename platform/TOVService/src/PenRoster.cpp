// The roster's core: its pens in memory, its clients, the request entry
// point and the lookups every request shares.
#include "PenRoster.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>

#include "ClientText.h"
#include "Orvex/Logger.h"
#include "PeerLog.h"
#include "RequestTable.h"
#include "RosterCommon.h"

namespace OrvexTOV {

using Roster::LogContext;
using Roster::Quoted;
using Wire::Status;

// Members are built in the order the class declares them, not the order listed here. access_ must
// stay declared ahead of streams_, which is constructed from it.
PenRoster::PenRoster(PenStore& store, RosterSettings settings, PeerLog* log)
    : settings_(settings)
    , log_(log)
    , access_(settings.access, log)
    , ledger_(store)
    , streams_(access_)
{
}

PenRoster::~PenRoster() = default;

// Each step that can fail runs before the lock is taken and before the maps are cleared, so a
// false return leaves pens_ and bySerial_ as they were.
bool PenRoster::Load(std::string& error)
{
    std::vector<PenRecord> pens;
    std::vector<uint32_t> forgotten;
    if (!ledger_.Store().LoadPens(pens, forgotten, error))
        return false;
    // Pens whose forgetting a stop interrupted.
    for (uint32_t id : forgotten)
        if (!ledger_.Store().PurgePen(id, error))
            return false;
    if (!LoadKernelStreaming(error))
        return false;
    std::lock_guard lock(mutex_);
    pens_.clear();
    bySerial_.clear();
    for (auto& pen : pens) {
        // The serial and the id are read before the record is moved into pens_; after the move
        // `pen` no longer holds dependable values.
        bySerial_[pen.serial] = pen.id;
        const uint32_t id = pen.id;
        pens_.emplace(id, std::move(pen));
    }
    return true;
}

void PenRoster::AddClient(PenClient* client)
{
    std::lock_guard lock(mutex_);
    clients_.insert(client);
}

void PenRoster::RemoveClient(PenClient* client)
{
    {
        std::lock_guard lock(mutex_);
        clients_.erase(client);
        // Refusals are kept by address. An entry left behind would make a later client allocated
        // at the same address count as refused.
        refused_.erase(client);
    }
    streams_.Leave(client); // its samples, and its mapping if in force, end with its connection
}

// Exceptions end as malformed requests do: nullopt, with `why` set. Ordinary failures are replies
// carrying a status, and the connection stays open.
std::optional<std::string> PenRoster::Handle(PenClient& client, const Wire::Message& request, std::string& why)
{
    if (request.kind != Wire::Kind::Request) {
        why = "a client sent a frame that is not a request";
        return std::nullopt;
    }
    // The boundary of one request: whatever it throws ends that request only.
    try {
        // The fields go straight after the head of a success without details,
        // what nearly every success is, so that a large reply (an object's
        // content) is written once, in its frame.
        Wire::Writer fields(Wire::Kind::Reply, request.code, request.id);
        // This guesses the outcome before the handler runs: status Ok and empty details. `head`
        // marks where the handler's own fields begin, so they can be cut out if the guess proves
        // wrong.
        fields.U32(static_cast<uint32_t>(Status::Ok)).Bytes(std::string_view());
        const size_t head = fields.Written().size();
        const Result result = Guarded(client, request, fields);
        if (result.malformed) {
            why = result.details;
            return std::nullopt;
        }
        if (result.status == Status::Ok && result.details.empty())
            return fields.Finish();
        // The guess was wrong, so the reply is built again with the real status and details. A
        // success that carries details gets the fields copied from behind `head`; a failure drops
        // whatever the handler had written before it failed.
        Wire::Writer reply(Wire::Kind::Reply, request.code, request.id);
        reply.U32(static_cast<uint32_t>(result.status)).Bytes(result.details);
        if (result.status == Status::Ok)
            reply.Raw(fields.Written().substr(head));
        return reply.Finish();
    } catch (const std::bad_alloc&) {
        why = "the service ran out of memory answering request " + std::to_string(request.code);
    } catch (const std::exception& e) {
        why = "request " + std::to_string(request.code) + " failed unexpectedly: " + e.what();
    } catch (...) {
        why = "request " + std::to_string(request.code) + " failed unexpectedly";
    }
    // A reply may not fit in memory either: closing the connection always does.
    return std::nullopt;
}

// The checks run in a fixed order: refused, greeting, not yet greeted, unknown request, wrong
// role. Breaking the greeting protocol is malformed and closes the connection, while an unknown or
// unsuitable request only gets NotSupported.
PenRoster::Result PenRoster::Guarded(PenClient& client, const Wire::Message& request, Wire::Writer& fields)
{
    Wire::Reader in(request.body);
    const auto op = static_cast<Wire::Op>(request.code);
    bool greeted, refused;
    {
        std::lock_guard lock(mutex_);
        greeted = client.greeted;
        refused = refused_.count(&client) != 0;
    }
    // Tested ahead of Hello, so a refused client cannot try a second greeting on the same
    // connection.
    if (refused)
        return Result::Malformed("a refused client sent request " + std::to_string(request.code));
    if (op == Wire::Op::Hello)
        return ServeHello(client, in, fields);
    if (!greeted)
        return Result::Malformed("a client sent request " + std::to_string(request.code) + " before its greeting");
    const Requests::Row* row = Requests::Find(request.code);
    if (row == nullptr || row->op == Wire::Op::Hello)
        return Result::Fail(Status::NotSupported, "request " + std::to_string(request.code) + " is not supported");
    // The role can be read without the lock here: ServeHello stores it under mutex_ along with
    // `greeted`, which was seen true under that same lock, and a second greeting is turned away
    // before it writes anything.
    if (auto refusal = AccessPolicy::RefusalOfRequest(client.role, op))
        return Result::Fail(Status::NotSupported, std::move(*refusal));
    return (this->*row->serve)(client, in, fields);
}

PenRoster::Result PenRoster::ServeHello(PenClient& client, Wire::Reader& in, Wire::Writer& out)
{
    const uint8_t role = in.U8();
    std::string identity = in.Text();
    // The flags came later: a greeting may end before them.
    const uint8_t flags = in.Rest().empty() ? 0 : in.U8();
    if (!in.Done() || role > static_cast<uint8_t>(Wire::Role::Emulator) || (flags & ~Wire::HelloReplica) != 0)
        return Result::Malformed("a client sent a malformed greeting");
    {
        // An early answer that spares a repeated greeting the access decision. The lock is
        // released afterwards, so this result does not hold for the rest of the method.
        std::lock_guard lock(mutex_);
        if (client.greeted)
            return Result::Malformed("a client greeted twice");
    }
    // This failure neither marks the client greeted nor adds it to refused_, so it may greet again
    // with another identity.
    if (HoldsControlCharacters(identity))
        return Result::Fail(Status::BadArgument, "the application identity holds control characters");
    // May ask logind: not under the lock.
    if (auto refusal = access_.RefusalAtHello(client.peer, static_cast<Wire::Role>(role))) {
        Log(client.peer.uid, 4, "Refused client pid %d uid %u: %s.", int(client.peer.pid), unsigned(client.peer.uid),
            refusal->c_str());
        std::lock_guard lock(mutex_);
        refused_.insert(&client);
        return Result::Fail(Status::AccessDenied, std::move(*refusal));
    }
    std::lock_guard lock(mutex_);
    // Checked again because the lock was free while access was decided; this check and the writes
    // below share one locked section.
    if (client.greeted)
        return Result::Malformed("a client greeted twice");
    client.greeted = true;
    client.role = static_cast<Wire::Role>(role);
    client.identity = std::move(identity);
    // Taken under the lock, so every later change reaches it as an event.
    if (client.role == Wire::Role::Manager && (flags & Wire::HelloReplica) != 0) {
        client.replica = true;
        SendSnapshot(client);
    }
    out.U8(Wire::ProtocolVersion);
    return Result::Ok();
}

// The pointer leads into pens_, so use it only while mutex_ is held. `failure` is written only
// when null is returned.
PenRecord* PenRoster::Find(uint32_t pen, Result& failure)
{
    const auto it = pens_.find(pen);
    if (it != pens_.end())
        return &it->second;
    // A remembered handle is reported with the serial of its forgotten pen; one that has dropped
    // out of forgotten_ reads like an id that never existed.
    const auto gone = forgotten_.find(pen);
    failure = Result::Fail(Status::NoSuchPen,
        gone != forgotten_.end() ? "pen " + Quoted(gone->second) + " was forgotten"
                                 : "no pen with handle id " + std::to_string(pen));
    return nullptr;
}

PenRecord* PenRoster::FindPresent(uint32_t pen, Result& failure)
{
    PenRecord* record = Find(pen, failure);
    if (record != nullptr && !record->Present()) {
        failure = Result::Fail(Status::NotPresent, "pen " + Quoted(record->serial) + " is not connected");
        return nullptr;
    }
    return record;
}

PenRecord* PenRoster::FindFor(const PenClient& client, uint32_t pen, Result& failure)
{
    if (client.role == Wire::Role::Manager)
        return FindPresent(pen, failure);
    // The kernel's pens are no emulator's: to that half they do not exist.
    PenRecord* record = Find(pen, failure);
    if (record != nullptr && record->kernel) {
        // Worded exactly as Find words an unknown id, so the answer does not reveal that a kernel
        // pen has this id.
        failure = Result::Fail(Status::NoSuchPen, "no pen with handle id " + std::to_string(pen));
        return nullptr;
    }
    return record;
}

// Visibility is settled before ownership: a manager asking for another user's disconnected pen
// gets NotPresent, not AccessDenied.
PenRecord* PenRoster::FindOwned(const PenClient& client, uint32_t pen, Result& failure)
{
    PenRecord* record = FindFor(client, pen, failure);
    if (record != nullptr && !access_.MayUsePen(client.peer, *record)) {
        failure = Result::Fail(
            Status::AccessDenied, "access denied: pen " + Quoted(record->serial) + " belongs to another user");
        return nullptr;
    }
    return record;
}

// Only peeks at the request through a Reader of its own; Handle decodes the body again from the
// start. Nullopt means that no refresh is needed, which includes root, refused clients, repeated
// greetings and bodies too short to read.
std::optional<uid_t> PenRoster::SessionQuestion(const PenClient& client, const Wire::Message& request)
{
    if (request.kind != Wire::Kind::Request || AccessPolicy::IsRoot(client.peer))
        return std::nullopt;
    const auto op = static_cast<Wire::Op>(request.code);
    Wire::Reader in(request.body);
    Wire::Role role;
    std::optional<uid_t> owner;
    {
        std::lock_guard lock(mutex_);
        if (refused_.count(const_cast<PenClient*>(&client)) != 0)
            return std::nullopt;
        role = client.role;
        if (op == Wire::Op::Hello) {
            if (client.greeted)
                return std::nullopt;
            // client.role is not set until a greeting succeeds, so the role asked for is taken
            // from the body. ServeHello checks its range later.
            role = static_cast<Wire::Role>(in.U8());
        } else if (Requests::IsOwnersOnly(op)) {
            const uint32_t id = in.U32();
            const auto it = pens_.find(id);
            // The owner is copied out because the record may change once the lock is released. An
            // unknown id leaves it empty.
            if (it != pens_.end())
                owner = it->second.owner;
        }
    }
    if (!in.Ok() || !access_.ReadsSessionAnswer(client.peer, op, role, owner)
        || access_.Sessions().Fresh(client.peer.uid))
        return std::nullopt;
    return client.peer.uid;
}

size_t PenRoster::PensOf(uint32_t uid) const
{
    size_t count = 0;
    for (const auto& [id, pen] : pens_)
        count += pen.owner == uid ? 1 : 0;
    return count;
}

// Summed afresh on each call, so there is no running total to keep in step with pens_. Kernel pens
// in the map count towards their owner as well.
uint64_t PenRoster::BytesOf(uint32_t uid) const
{
    uint64_t bytes = 0;
    for (const auto& [id, pen] : pens_)
        bytes += pen.owner == uid ? pen.storedBytes : 0;
    return bytes;
}

uint64_t PenRoster::BytesOfAll() const
{
    uint64_t bytes = 0;
    for (const auto& [id, pen] : pens_)
        bytes += pen.storedBytes;
    return bytes;
}

void PenRoster::Log(uid_t uid, int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    if (log_ != nullptr) {
        log_->LogV(uid, LogContext, level, format, arguments);
    } else {
        char text[1024];
        // Text beyond 1023 characters is cut off. The result is passed on as an argument of "%s",
        // so percent signs that came from a peer are not read as format directives.
        std::vsnprintf(text, sizeof text, format, arguments);
        Orvex::Logger::Log(LogContext, level, "%s", text);
    }
    va_end(arguments);
}

// Writes `changed` to the store first; the pen in memory follows only when the store took it.
PenRoster::Result PenRoster::Commit(uid_t caller, const PenRecord& changed, const std::function<void(PenRecord&)>& then)
{
    // The store holds emulated pens only; a kernel pen keeps no state of its own.
    if (changed.kernel)
        return Result::Fail(Status::NotSupported,
            "pen " + Quoted(changed.serial) + " is a stylus of the kernel; the service keeps nothing of it");
    std::string error;
    // The write runs without mutex_, so queries go on meanwhile. The caller must hold the ledger's
    // turn from the moment it copied the pen, or another change made in between would be
    // overwritten by `changed`.
    if (!ledger_.Store().UpdatePen(changed, error)) {
        Log(caller, 1, "Failed to save pen '%s': %s.", changed.serial.c_str(), error.c_str());
        return Result::Fail(Status::Failure, error);
    }
    std::lock_guard lock(mutex_);
    const auto it = pens_.find(changed.id);
    if (it == pens_.end())
        return Result::Ok(); // cannot be: forgetting is a change too
    // The count in memory wins over the one in `changed`: if the copy says 100 bytes and memory
    // says 300, 300 stays.
    const uint64_t storedBytes = it->second.storedBytes; // not a column
    it->second = changed;
    it->second.storedBytes = storedBytes;
    // Runs with mutex_ held, so `then` must not lock it again, which would deadlock, nor do slow
    // work.
    if (then)
        then(it->second);
    // Comes after `then`, so the stream follows the record in its final state, including anything
    // `then` altered.
    UpdateStream(it->second);
    return Result::Ok();
}

} // namespace OrvexTOV
