// The pens the TOV service keeps and everything clients can do with them:
// answers one request at a time per session and raises the events that a
// change causes at the sessions that listen. Thread-safe; slow work (password
// hashing, the SlowIO delays) runs outside the lock. Its operations live in
// one file per concern: PenRegistry.cpp (core), RequestDispatch.cpp,
// PenQueries.cpp, PenProtection.cpp, EmulatedPens.cpp, PenObjects.cpp and
// PenEvents.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Frame.h"
#include "PenStore.h"
#include "Session.h"

namespace OrvexTOV {

struct RegistrySettings {
    std::chrono::milliseconds blockDuration { 30000 }; // after MaxWrongPasswords in a row
    unsigned maxWrongPasswords = 5;
};

class PenRegistry {
public:
    PenRegistry(PenStore& store, RegistrySettings settings);

    // Reads the pens from the store; the error says why it could not.
    bool Load(std::string& error);

    void AddSession(Session* session);
    void RemoveSession(Session* session);

    // Answers one request. Returns the reply frame, or nullopt when the
    // request is malformed and the connection must be closed (`why` says why).
    std::optional<std::string> Handle(Session& session, const Wire::Message& request, std::string& why);

    // Delays of the slow I/O options, applied to every object transfer.
    static constexpr std::chrono::milliseconds SlowIODelay { 100 };
    static constexpr std::chrono::milliseconds VerySlowIODelay { 500 };
    static constexpr std::chrono::milliseconds UltraSlowIODelay { 2000 };

private:
    struct Result;
    struct Block {
        unsigned wrong = 0;
        std::chrono::steady_clock::time_point until {};
    };

    Result Dispatch(Session& session, Wire::Op op, Wire::Reader& in, Wire::Writer& out);
    Result Hello(Session& session, Wire::Reader& in, Wire::Writer& out);
    Result Enumerate(Session& session, Wire::Writer& out);
    Result GetText(Session& session, uint32_t pen, uint8_t field, Wire::Writer& out);
    Result GetNumber(Session& session, uint32_t pen, uint8_t field, Wire::Writer& out);
    Result SetPosting(Session& session, uint32_t pen, bool on);
    Result SetStreaming(uint32_t pen, bool on);
    Result SetPassword(uint32_t pen, const std::string& password, const std::string& hint);
    Result CheckPassword(Wire::Op op, uint32_t pen, const std::string& password, const std::string& newPassword,
        const std::string& hint);
    Result CreatePen(const std::string& serial, uint16_t pid, uint16_t vid, Wire::Writer& out);
    Result FindPen(const std::string& serial, Wire::Writer& out);
    Result GetConnections(uint32_t pen, Wire::Writer& out);
    Result Attach(uint32_t pen, uint8_t connection);
    Result Detach(uint32_t pen, uint8_t connection);
    Result Forget(uint32_t pen);
    Result ObjectsInfo(uint32_t pen, Wire::Writer& out);
    Result GetObject(uint32_t pen, const std::string& name, uint8_t wanted, Wire::Writer& out);
    Result PutObject(uint32_t pen, const std::string& name, uint8_t kind, const std::string& content);
    Result DeleteObject(uint32_t pen, const std::string& name);
    Result GetPermission(uint32_t pen, const std::string& name, uint8_t permission, Wire::Writer& out);
    Result SetPermission(uint32_t pen, const std::string& name, uint8_t permission, bool allowed);
    Result GetOption(uint32_t pen, uint8_t option, Wire::Writer& out);
    Result SetOption(uint32_t pen, uint8_t option, bool on);
    Result SendNotification(uint32_t pen, const std::string& data);

    // Under the lock: the pen, or a failure naming it.
    PenRecord* Find(uint32_t pen, Result& failure);
    PenRecord* FindPresent(uint32_t pen, Result& failure);
    // Managers see only present pens; emulators see every pen they keep.
    PenRecord* FindFor(const Session& session, uint32_t pen, Result& failure);
    Result Save(PenRecord& pen, const PenRecord& changed);
    std::chrono::milliseconds TransferDelay(uint32_t pen);
    void Broadcast(Wire::Event event, uint32_t pen);
    void BroadcastSerial(Wire::Event event, const std::string& serial);
    void PenLeft(uint32_t pen);

    PenStore& store_;
    RegistrySettings settings_;
    std::mutex mutex_;
    std::map<uint32_t, PenRecord> pens_;
    std::map<std::string, uint32_t> bySerial_;
    std::map<uint32_t, std::string> forgotten_; // for clear errors on stale handles
    std::map<uint32_t, Block> blocks_;
    std::set<Session*> sessions_;
};

} // namespace OrvexTOV
