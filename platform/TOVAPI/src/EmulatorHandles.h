// What the emulator half's entry points share: the handles of emulators and
// of the pens they see, the C arrays handed to the caller, and the way a
// request about a pen goes to the service and its answer becomes a status.
#pragma once

#include "OrvexTOVAPI.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Callbacks.h"
#include "Connection.h"
#include "HandleTable.h"
#include "LastError.h"

namespace OrvexTOV::Emulation {

// The details of the emulator half's last failing call on this thread.
extern thread_local LastError lastError;

// An emulator whose connection the service closed (it stopped or restarted)
// connects again at its next call: the service keeps its pens, and their
// ids, across a restart, so the pen handles stay good.
struct Emulator : std::enable_shared_from_this<Emulator> {
    std::mutex mutex; // guards the fields below
    std::shared_ptr<Connection> connection;
    std::string identity;
    OrvexPenEmulatorPenEventCallback penCreated = nullptr;
    OrvexPenEmulatorPenEventCallback penForgotten = nullptr;
    void* context = nullptr;
    bool subscribed = false; // to the service's pen events: asked again on a new connection
    bool released = false;
    std::mutex reconnecting; // one new connection at a time; taken before mutex
    Callbacks callbacks; // the application's handlers, on the connection's event thread
};

// The handler of an emulator's events (PenEmulator.cpp).
Connection::EventHandler EventsOf(std::weak_ptr<Emulator> emulator);

// The emulator's connection, a new one when the service hung up on the last;
// null with the thread's details set when there is none to be had.
std::shared_ptr<Connection> LiveConnection(Emulator& emulator, _OrvexPenEmulatorStatus& status);

// Every emulator and pen handle of the process. A pen handle works through
// its emulator's connection and counts its references; once the emulator is
// released the handle only answers that it is void, until released too.
using EmulatorTable = HandleTable<Emulator, Numbering::Shared>;
inline EmulatorTable& Handles() { return EmulatorTable::Instance(); }

// Arrays carry their element count in front, for the free functions.
struct alignas(std::max_align_t) ArrayHeader {
    uint32_t count;
};

template <typename T> T* NewArray(uint32_t count)
{
    void* block = std::malloc(sizeof(ArrayHeader) + sizeof(T) * (count > 0 ? count : 1));
    if (block == nullptr)
        return nullptr;
    static_cast<ArrayHeader*>(block)->count = count;
    return reinterpret_cast<T*>(static_cast<char*>(block) + sizeof(ArrayHeader));
}

template <typename T> ArrayHeader* HeaderOf(T* array)
{
    return reinterpret_cast<ArrayHeader*>(reinterpret_cast<char*>(array) - sizeof(ArrayHeader));
}

// Sets the thread's details and returns `status`.
_OrvexPenEmulatorStatus Fail(_OrvexPenEmulatorStatus status, std::string details);
_OrvexPenEmulatorStatus FromStatus(const Reply& reply);
_OrvexPenEmulatorStatus FromCallError(const CallError& error);
_OrvexPenEmulatorStatus Malformed();
_OrvexPenEmulatorStatus Call(Connection& connection, Wire::Op op, std::string fields, Reply& reply);
// A request on the emulator's live connection.
_OrvexPenEmulatorStatus Call(Emulator& emulator, Wire::Op op, std::string fields, Reply& reply);

std::shared_ptr<Emulator> FindEmulator(OrvexPenEmulatorHandle handle);
_OrvexPenEmulatorStatus NoEmulator(OrvexPenEmulatorHandle handle);

// A new reference to the service's pen `id` seen through `emulator`, and
// giving one back.
OrvexPenEmulatorPenHandle Reference(OrvexPenEmulatorHandle emulator, uint32_t id);
void Unreference(OrvexPenEmulatorPenHandle handle);

// A request about one pen handle; `more` appends the fields after the pen id.
_OrvexPenEmulatorStatus PenCall(
    OrvexPenEmulatorPenHandle handle, Wire::Op op, const std::function<void(Wire::Writer&)>& more, Reply& reply);

// `text` as a wire text, refused (with the thread's details set) when null or too long.
bool TextArgument(const char* text, const char* what, std::string& out);

} // namespace OrvexTOV::Emulation
