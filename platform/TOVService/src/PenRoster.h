// The pens of the TOV service in memory and everything clients can do with
// them, for the users the access policy lets in, within the limits set:
// answers one request at a time per client (RequestTable.h names each
// request's handler) and raises the events a change causes at the clients
// that listen. Three parts, each with its own lock:
//   - the roster itself: the pens in memory, queries and events; its lock
//     is held for memory and the events' non-blocking sends only (a frame
//     the socket does not take at once waits in the client's queue; handing
//     every event to the loop instead has the loop watch each such socket
//     for writing from then on, 11 % more instructions for every later
//     sample), never for the store's reads and writes or for hashing;
//   - the ledger (PenLedger.h): the changes that go to the store, one at a time;
//   - the hub (StreamHub.h): the streams, their samples and sinks, and the
//     stylus mapping; the HID driver is called on the hub's own thread only.
// Its operations live in one file per concern: PenRoster.cpp (core),
// RequestHandlers.cpp (decoding), PenQueries.cpp, PenProtection.cpp,
// EmulatedPens.cpp, PenObjects.cpp, PenEvents.cpp and PenStreams.cpp; who
// may do what is decided in AccessPolicy.cpp only.
#pragma once

#include <chrono>
#include <filesystem>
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
#include "PenClient.h"
#include "PenLedger.h"
#include "PenStore.h"
#include "StreamHub.h"
#include "TovService.h"

namespace OrvexTOV {

class PeerLog;

struct RosterSettings {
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
    // Where the serials of the kernel pens whose streaming is on are
    // remembered across restarts (one a line); empty: not remembered.
    std::filesystem::path kernelStreamingPath;
};

// A stylus the kernel knows, as the service lists it (the daemon's watcher
// describes it): the machine's pen for as long as its device exists.
struct KernelPen {
    std::string serial;
    std::string name;
    std::string address; // XX:XX:XX:XX:XX:XX
    uint16_t vid = 0;
    uint16_t pid = 0;
    bool bluetooth = false; // else listed as USB
    bool charging = false;
};

class PenRoster {
public:
    // `log` (may be null) takes the lines that peers cause, limited per user.
    PenRoster(PenStore& store, RosterSettings settings, PeerLog* log = nullptr);
    ~PenRoster();

    // Reads the pens from the store; the error says why it could not.
    bool Load(std::string& error);

    void AddClient(PenClient* client);
    void RemoveClient(PenClient* client);

    // Answers one request, on whichever thread its row says (RequestTable.h).
    // Returns the reply frame, or nullopt when the request is malformed and
    // the connection must be closed (`why` says why). Never throws: a request
    // that fails unexpectedly gets a failure reply.
    std::optional<std::string> Handle(PenClient& client, const Wire::Message& request, std::string& why);

    // The user whose session answer deciding `request` reads, when that
    // answer is not fresh: refresh it (access().Sessions()) before Handle.
    std::optional<uid_t> SessionQuestion(const PenClient& client, const Wire::Message& request);

    AccessPolicy& Access() { return access_; }

    // Where the samples of streaming pens go besides the managers, and the
    // stylus mapping (PenLibrarySetMapping); set before Load. Both are called
    // on the hub's thread, under no lock of the service.
    void SetSampleSink(std::shared_ptr<PenSampleSink> sink);
    void SetMappingSink(std::shared_ptr<PenMappingSink> sink);
    // The streams: also the entry point of a sample source inside the daemon (StreamHub.h).
    StreamHub& Streams() { return streams_; }
    // The streams of the pens loaded that are attached and streaming begin
    // (after Load), or every stream ends (the service stops).
    void StartStreams();
    void EndStreams();

    // The kernel's styluses (KernelPens.h), told by the daemon's watcher from
    // its thread: each is a pen of the machine (owner root, so the seated
    // user may use it) while its device exists, listed and announced like
    // any pen, never written to the store, out of the emulator half's reach.
    // Its streaming is off at first and remembered by serial; its samples
    // come from inside the daemon (StreamHub::Origin::Daemon).
    void KernelPenArrived(const KernelPen& pen);
    void KernelPenLeft(const std::string& serial);
    void KernelSamples(const std::string& serial, const pen_sample_t* samples, size_t count);
    // Called when a kernel pen's streaming goes on or off (the watcher reads
    // its device while on); under the roster's lock, so it must not block.
    void SetKernelStreamingSwitch(std::function<void(const std::string& serial, bool on)> streamingSwitch);
    // The serials whose streaming is on (remembered), for the watcher at start.
    std::vector<std::string> KernelStreamingSerials();
    // Ids of kernel pens start here, far above the store's row ids.
    static constexpr uint32_t FirstKernelPenId = 0x80000000u;

    // How long the transport waits before the request (an object transfer of
    // a pen with a SlowIO option, asked by a user who may use the pen).
    std::chrono::milliseconds TransferDelay(const PenClient& client, const Wire::Message& request);

    // Delays of the slow I/O options, applied to every object transfer.
    static constexpr std::chrono::milliseconds SlowIODelay { 100 };
    static constexpr std::chrono::milliseconds VerySlowIODelay { 500 };
    static constexpr std::chrono::milliseconds UltraSlowIODelay { 2000 };

    struct Result; // of one request; see RosterCommon.h

    // The handlers the table of requests names (RequestTable.h), one per
    // request: each decodes its fields and answers. RequestHandlers.cpp.
    Result ServeHello(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeSubscribe(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeEnumeratePens(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeGetText(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeGetNumber(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeSetPosting(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeSetStreaming(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeSetPassword(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeClearPassword(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeUnlock(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeChangePassword(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeSync(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeSubscribeSamples(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeSetMapping(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeCreatePen(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeFindPen(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeGetConnections(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeAttach(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeDetach(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeForget(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeObjectsInfo(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeGetObject(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServePutObject(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeDeleteObject(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeGetPermission(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeSetPermission(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeGetOption(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeSetOption(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeSendNotification(PenClient& client, Wire::Reader& in, Wire::Writer& out);
    Result ServeSendSamples(PenClient& client, Wire::Reader& in, Wire::Writer& out);

private:
    struct Block {
        unsigned wrong = 0;
        std::chrono::steady_clock::time_point until {};
    };

    Result Guarded(PenClient& client, const Wire::Message& request, Wire::Writer& fields);
    Result Enumerate(PenClient& client, Wire::Writer& out);
    Result GetText(PenClient& client, uint32_t pen, uint8_t field, Wire::Writer& out);
    Result GetNumber(PenClient& client, uint32_t pen, uint8_t field, Wire::Writer& out);
    Result SetPosting(PenClient& client, uint32_t pen, bool on);
    Result SetStreaming(const PenClient& client, uint32_t pen, bool on);
    Result SetPassword(const PenClient& client, uint32_t pen, const std::string& password, const std::string& hint);
    Result CheckPassword(const PenClient& client, Wire::Op op, uint32_t pen, const std::string& password,
        const std::string& newPassword, const std::string& hint);
    Result CreatePen(const PenClient& client, const std::string& serial, uint16_t pid, uint16_t vid, Wire::Writer& out);
    Result FindPen(const std::string& serial, Wire::Writer& out);
    Result GetConnections(const PenClient& client, uint32_t pen, Wire::Writer& out);
    Result Attach(const PenClient& client, uint32_t pen, uint8_t connection);
    Result Detach(const PenClient& client, uint32_t pen, uint8_t connection);
    Result Forget(const PenClient& client, uint32_t pen);
    Result ObjectsInfo(const PenClient& client, uint32_t pen, Wire::Writer& out);
    Result GetObject(const PenClient& client, uint32_t pen, const std::string& name, uint8_t wanted, Wire::Writer& out);
    Result PutObject(
        const PenClient& client, uint32_t pen, const std::string& name, uint8_t kind, std::string_view content);
    Result DeleteObject(const PenClient& client, uint32_t pen, const std::string& name);
    Result GetPermission(
        const PenClient& client, uint32_t pen, const std::string& name, uint8_t permission, Wire::Writer& out);
    Result SetPermission(
        const PenClient& client, uint32_t pen, const std::string& name, uint8_t permission, bool allowed);
    Result GetOption(const PenClient& client, uint32_t pen, uint8_t option, Wire::Writer& out);
    Result SetOption(const PenClient& client, uint32_t pen, uint8_t option, bool on);
    Result SendNotification(const PenClient& client, uint32_t pen, std::string_view data);
    Result SendSamples(const PenClient& client, uint32_t pen, uint32_t count, std::string_view bytes);
    Result SetMapping(const PenClient& client, const std::optional<pen_library_mapping_t>& mapping);
    // Under the lock: a stream begins when its pen is attached and streaming,
    // and ends when either stops or the pen is forgotten (the hub's Close).
    void UpdateStream(const PenRecord& pen);
    // A kernel pen's streaming: remembered first, then in force.
    Result SetKernelStreaming(uid_t caller, uint32_t pen, const std::string& serial, bool on);
    bool LoadKernelStreaming(std::string& error);
    bool SaveKernelStreaming(const std::set<std::string>& serials, std::string& error) const;

    // Under the lock: the pen, or a failure naming it.
    // A line that a peer's request causes, limited per user (PeerLog).
    void Log(uid_t uid, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));

    PenRecord* Find(uint32_t pen, Result& failure);
    PenRecord* FindPresent(uint32_t pen, Result& failure);
    // Managers see only present pens; emulators see every pen they keep.
    PenRecord* FindFor(const PenClient& client, uint32_t pen, Result& failure);
    // The pen if the session's user may use its data and controls
    // (AccessPolicy::MayUsePen), else a failure naming it; a manager's pen
    // must be present.
    PenRecord* FindOwned(const PenClient& client, uint32_t pen, Result& failure);
    // Not under the lock: an existing object of a pen the caller may use,
    // without its content, or a failure naming what is missing; `serial` gets the pen's.
    std::optional<ObjectRecord> FindOwnedObject(
        const PenClient& client, uint32_t pen, const std::string& name, Result& failure, std::string& serial);
    PenRecord* FindProtected(const PenClient& client, uint32_t pen, Result& failure); // owned, present, protected
    // In the ledger's turn, not under the lock: writes `changed` to the store, then under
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
    void SendSnapshot(PenClient& client);

    RosterSettings settings_;
    PeerLog* log_;
    AccessPolicy access_;
    PenLedger ledger_;
    // Guards the memory below; taken by every request, held for no disk work.
    std::mutex mutex_;
    std::map<uint32_t, PenRecord> pens_;
    std::map<std::string, uint32_t> bySerial_;
    std::map<uint32_t, std::string> forgotten_; // for clear errors on stale handles, the latest ForgottenKept
    static constexpr size_t ForgottenKept = 1024;
    std::map<std::pair<uint32_t, uid_t>, Block> blocks_; // per pen and user
    std::map<std::string, uint32_t> kernelBySerial_; // kernel pens: apart from bySerial_, the emulators'
    uint32_t nextKernelId_ = FirstKernelPenId;
    std::set<std::string> kernelStreaming_; // serials, as remembered
    std::function<void(const std::string&, bool)> kernelSwitch_;
    std::set<PenClient*> clients_;
    std::set<PenClient*> refused_; // refused at their greeting: any further request closes them
    StreamHub streams_; // last, so destroyed first: its thread ends before what it uses goes
};

} // namespace OrvexTOV
