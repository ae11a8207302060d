// The pens the TOV service keeps and everything clients can do with them, for
// the users the access policy lets in, within the limits set:
// answers one request at a time per session and raises the events that a
// change causes at the sessions that listen. Thread-safe; its lock guards
// memory only: hashing and the store's reads and writes run outside it. Its operations live in
// one file per concern: PenRegistry.cpp (core), RequestDispatch.cpp,
// PenQueries.cpp, PenProtection.cpp, EmulatedPens.cpp, PenObjects.cpp and
// PenEvents.cpp; who may do what is decided in AccessPolicy.cpp only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AccessPolicy.h"
#include "Frame.h"
#include "Passwords.h"
#include "PenAttributes.h"
#include "PenStore.h"
#include "Session.h"
#include "TovService.h"

namespace OrvexTOV {

class PeerLog;

struct RegistrySettings {
    std::chrono::milliseconds blockDuration { 30000 }; // after maxWrongPasswords in a row
    unsigned maxWrongPasswords = 5;
    unsigned passwordChecksAtOnce = 2; // each takes Passwords::Cost::memory while it runs
    size_t maxPensPerUser = 32;
    size_t maxPens = 1024;
    uint64_t maxObjectBytesPerUser = 64ull * 1024 * 1024;
    uint64_t maxObjectBytes = 512ull * 1024 * 1024;
    Passwords::Cost passwordCost {};
    bool transferDelays = true; // the SlowIO options' delays; off only for fuzzing
    AccessSettings access;
};

class PenRegistry {
public:
    // `log` (may be null) takes the lines that peers cause, limited per user.
    PenRegistry(PenStore& store, RegistrySettings settings, PeerLog* log = nullptr);

    // Reads the pens from the store; the error says why it could not.
    bool Load(std::string& error);

    void AddSession(Session* session);
    void RemoveSession(Session* session);

    // Answers one request. Returns the reply frame, or nullopt when the
    // request is malformed and the connection must be closed (`why` says why).
    // Never throws: a request that fails unexpectedly gets a failure reply.
    std::optional<std::string> Handle(Session& session, const Wire::Message& request, std::string& why);

    // The user whose session answer deciding `request` reads, when that
    // answer is not fresh: refresh it (access().Sessions()) before Handle.
    std::optional<uid_t> SessionQuestion(const Session& session, const Wire::Message& request);

    AccessPolicy& Access() { return access_; }

    // Where the samples of streaming pens go besides the managers; set
    // before Load. The sink is called under the registry's lock.
    void SetSampleSink(std::shared_ptr<PenSampleSink> sink);
    // Where the stylus mapping goes (PenLibrarySetMapping); called under the lock.
    void SetMappingSink(std::shared_ptr<PenMappingSink> sink);
    // The streams of the pens loaded that are attached and streaming begin
    // (after Load), or every stream ends (the service stops).
    void StartStreams();
    void EndStreams();

    // How long the transport waits before the request (an object transfer of
    // a pen with a SlowIO option, asked by a user who may use the pen).
    std::chrono::milliseconds TransferDelay(const Session& session, const Wire::Message& request);

    // Delays of the slow I/O options, applied to every object transfer.
    static constexpr std::chrono::milliseconds SlowIODelay { 100 };
    static constexpr std::chrono::milliseconds VerySlowIODelay { 500 };
    static constexpr std::chrono::milliseconds UltraSlowIODelay { 2000 };

    struct Result; // of one request; see RegistryCommon.h

private:
    struct Block {
        unsigned wrong = 0;
        std::chrono::steady_clock::time_point until {};
    };

    Result Guarded(Session& session, const Wire::Message& request, Wire::Writer& fields);
    Result Dispatch(Session& session, Wire::Op op, Wire::Reader& in, Wire::Writer& out);
    Result Hello(Session& session, Wire::Reader& in, Wire::Writer& out);
    Result Enumerate(Session& session, Wire::Writer& out);
    Result GetText(Session& session, uint32_t pen, uint8_t field, Wire::Writer& out);
    Result GetNumber(Session& session, uint32_t pen, uint8_t field, Wire::Writer& out);
    Result SetPosting(Session& session, uint32_t pen, bool on);
    Result SetStreaming(const Session& session, uint32_t pen, bool on);
    Result SetPassword(const Session& session, uint32_t pen, const std::string& password, const std::string& hint);
    Result CheckPassword(const Session& session, Wire::Op op, uint32_t pen, const std::string& password,
        const std::string& newPassword, const std::string& hint);
    Result CreatePen(const Session& session, const std::string& serial, uint16_t pid, uint16_t vid, Wire::Writer& out);
    Result FindPen(const std::string& serial, Wire::Writer& out);
    Result GetConnections(const Session& session, uint32_t pen, Wire::Writer& out);
    Result Attach(const Session& session, uint32_t pen, uint8_t connection);
    Result Detach(const Session& session, uint32_t pen, uint8_t connection);
    Result Forget(const Session& session, uint32_t pen);
    Result ObjectsInfo(const Session& session, uint32_t pen, Wire::Writer& out);
    Result GetObject(const Session& session, uint32_t pen, const std::string& name, uint8_t wanted, Wire::Writer& out);
    Result PutObject(
        const Session& session, uint32_t pen, const std::string& name, uint8_t kind, std::string_view content);
    Result DeleteObject(const Session& session, uint32_t pen, const std::string& name);
    Result GetPermission(
        const Session& session, uint32_t pen, const std::string& name, uint8_t permission, Wire::Writer& out);
    Result SetPermission(const Session& session, uint32_t pen, const std::string& name, uint8_t permission, bool allowed);
    Result GetOption(const Session& session, uint32_t pen, uint8_t option, Wire::Writer& out);
    Result SetOption(const Session& session, uint32_t pen, uint8_t option, bool on);
    Result SendNotification(const Session& session, uint32_t pen, std::string_view data);
    Result SendSamples(const Session& session, uint32_t pen, uint32_t count, std::string_view bytes);
    Result SetMapping(const Session& session, const std::optional<pen_library_mapping_t>& mapping);
    // Under the lock: a stream begins when its pen is attached and streaming,
    // and ends when either stops (UpdateStream) or the pen is forgotten (EndStream).
    void UpdateStream(const PenRecord& pen);
    void EndStream(const PenRecord& pen);

    // Under the lock: the pen, or a failure naming it.
    // A line that a peer's request causes, limited per user (PeerLog).
    void Log(uid_t uid, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));

    PenRecord* Find(uint32_t pen, Result& failure);
    PenRecord* FindPresent(uint32_t pen, Result& failure);
    // Managers see only present pens; emulators see every pen they keep.
    PenRecord* FindFor(const Session& session, uint32_t pen, Result& failure);
    // The pen if the session's user may use its data and controls
    // (AccessPolicy::MayUsePen), else a failure naming it; a manager's pen
    // must be present.
    PenRecord* FindOwned(const Session& session, uint32_t pen, Result& failure);
    // Not under the lock: an existing object of a pen the caller may use,
    // without its content, or a failure naming what is missing; `serial` gets the pen's.
    std::optional<ObjectRecord> FindOwnedObject(
        const Session& session, uint32_t pen, const std::string& name, Result& failure, std::string& serial);
    PenRecord* FindProtected(const Session& session, uint32_t pen, Result& failure); // owned, present, protected
    // Under changes_, not the lock: writes `changed` to the store, then under
    // the lock puts it in memory and calls `then` with it; the pen in memory
    // follows only when the store took the change.
    Result Commit(uid_t caller, const PenRecord& changed, const std::function<void(PenRecord&)>& then = nullptr);
    // Under the lock: what the user's pens hold, and what all pens hold.
    size_t PensOf(uint32_t uid) const;
    uint64_t BytesOf(uint32_t uid) const;
    uint64_t BytesOfAll() const;
    void ForgetBlocks(uint32_t pen); // every user's count on the pen
    // What a manager's queries return about the pen.
    static Wire::PenAttributes AttributesOf(const PenRecord& pen);
    // PenAvailable or PenChanged with the pen's attributes as they are now;
    // a quiet change is one no pen callback reports (a new hint).
    void Broadcast(Wire::Event event, uint32_t pen, bool quiet = false);
    void BroadcastSerial(Wire::Event event, const std::string& serial);
    // The pen left the managers' view: its last connection went (it was
    // present), or it was forgotten (present or not).
    void PenLeft(uint32_t pen, Wire::PenGone why, bool wasPresent);
    // A replica manager's snapshot, sent ahead of its reply to Hello.
    void SendSnapshot(Session& session);

    PenStore& store_;
    RegistrySettings settings_;
    PeerLog* log_;
    AccessPolicy access_;
    // Changes go one at a time, from reading a pen to putting its change in
    // memory, store write included; the loop thread never takes it.
    std::mutex changes_;
    // Guards the memory below; taken by every request, held for no disk work.
    std::mutex mutex_;
    std::map<uint32_t, PenRecord> pens_;
    std::map<std::string, uint32_t> bySerial_;
    std::map<uint32_t, std::string> forgotten_; // for clear errors on stale handles, the latest ForgottenKept
    static constexpr size_t ForgottenKept = 1024;
    std::map<std::pair<uint32_t, uid_t>, Block> blocks_; // per pen and user
    std::set<Session*> sessions_;
    std::set<Session*> refused_; // refused at their greeting: any further request closes them
    struct Stream {
        std::optional<pen_sample_t> last; // the last sample accepted, for its time and transitions
        bool stylus = false; // the sink was told the stream began (MayDriveStylus)
    };
    // Tells the sink of the stream's beginning or end as the pen gains or
    // loses the right to a stylus. Under mutex_.
    void FollowStylusRight(const PenRecord& pen, Stream& stream);
    // Withdraws the mapping in force when its sender is no longer root or the
    // user of the active local session. Under mutex_.
    void FollowMappingRight();
    std::map<uint32_t, Stream> streams_; // of the pens attached and streaming
    std::shared_ptr<PenSampleSink> sink_;
    std::shared_ptr<PenMappingSink> mappingSink_;
    const Session* mappingFrom_ = nullptr; // whose mapping is in force, if any
};

} // namespace OrvexTOV
