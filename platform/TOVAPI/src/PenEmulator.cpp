// The emulator half of libOrvexTOVAPI: emulator instances, each one
// connection to the TOV service, and reference-counted handles of the pens
// they create and find, their attributes, connections, options and
// notifications. Objects are in EmulatorObjects.cpp, and what all entry
// points share (the handle table, HandleTable.h; requests) in
// EmulatorHandles.cpp.
#include "OrvexTOVAPI.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "EmulatorHandles.h"

using namespace OrvexTOV;
using namespace OrvexTOV::Emulation;

// A namespace-scope const has internal linkage in C++ unless declared extern; this form exports
// the constant under its plain C name. OrvexPenEmulatorPenRetain returns it for a handle it does
// not find.
extern "C" const uint32_t OrvexPenEmulatorInvalidHandle = 0;

// Callers size their data by the public limit while OrvexPenEmulatorPenSendNotification checks the
// wire limit, so the build stops if the two ever differ.
static_assert(OrvexPenEmulatorMaxDataSize == Wire::MaxContentSize);

namespace {

void Dispatch(Emulator& emulator, const Wire::Message& event)
{
    if (event.code == Connection::LostEvent)
        return; // the next call connects again
    Wire::Reader in(event.body);
    const std::string serial = in.Text();
    if (!in.Done())
        return;
    OrvexPenEmulatorPenEventCallback callback = nullptr;
    void* context;
    {
        std::lock_guard lock(emulator.mutex);
        context = emulator.context;
        if (event.code == static_cast<uint16_t>(Wire::Event::PenCreated))
            callback = emulator.penCreated;
        else if (event.code == static_cast<uint16_t>(Wire::Event::PenForgotten))
            callback = emulator.penForgotten;
    }
    if (callback != nullptr)
        emulator.callbacks.Run([&] { callback(serial.c_str(), context); });
}

} // namespace

Connection::EventHandler OrvexTOV::Emulation::EventsOf(std::weak_ptr<Emulator> emulator)
{
    return [emulator = std::move(emulator)](const Wire::Message& event) {
        if (auto alive = emulator.lock())
            Dispatch(*alive, event);
    };
}

extern "C" {

_OrvexPenEmulatorStatus OrvexPenEmulatorCreate(const char* name, OrvexPenEmulatorHandle* handle)
{
    lastError.Clear();
    std::string identity;
    if (!TextArgument(name, "emulator name", identity))
        return OrvexPenEmulatorStatusBadArgument;
    if (handle == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    CallError error;
    Reply refusal;
    auto connection = Connection::Open(Wire::Role::Emulator, identity, 0, nullptr, error, &refusal);
    if (!connection)
        return refusal.status != Wire::Status::Ok ? FromStatus(refusal) : FromCallError(error);
    auto emulator = std::make_shared<Emulator>();
    emulator->connection = connection;
    emulator->identity = std::move(identity);
    connection->SetEventHandler(EventsOf(emulator));
    EmulatorTable& table = Handles();
    std::lock_guard lock(table.mutex);
    *handle = table.Add(std::move(emulator));
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorRelease(OrvexPenEmulatorHandle handle)
{
    lastError.Clear();
    const auto emulator = FindEmulator(handle);
    if (!emulator)
        return NoEmulator(handle);
    // No handler of this emulator runs after this returns (except the one
    // calling it).
    if (!emulator->callbacks.End())
        return Fail(OrvexPenEmulatorStatusBadArgument,
            "pen emulator " + std::to_string(handle)
                + " cannot be released from this handler: one of its handlers is running and waits for this one"
                  " to end (it releases this handler's emulator or destroys its manager); release it after this"
                  " handler returns");
    {
        EmulatorTable& table = Handles();
        std::lock_guard lock(table.mutex);
        if (table.owners.erase(handle) == 0) // another thread released it meanwhile
            return NoEmulator(handle);
    }
    // The connection closes with the last reference (a call in progress may hold one).
    std::lock_guard lock(emulator->mutex);
    emulator->penCreated = emulator->penForgotten = nullptr;
    emulator->released = true;
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorSetEventHandlers(OrvexPenEmulatorHandle handle,
    OrvexPenEmulatorPenEventCallback penCreated, OrvexPenEmulatorPenEventCallback penForgotten, void* context)
{
    lastError.Clear();
    const auto emulator = FindEmulator(handle);
    if (!emulator)
        return NoEmulator(handle);
    {
        std::lock_guard lock(emulator->mutex);
        emulator->penCreated = penCreated;
        emulator->penForgotten = penForgotten;
        emulator->context = context;
        emulator->subscribed = penCreated != nullptr || penForgotten != nullptr;
    }
    Wire::Writer fields;
    fields.Bool(penCreated != nullptr || penForgotten != nullptr);
    Reply reply;
    return Call(*emulator, Wire::Op::Subscribe, fields.TakeFields(), reply);
}

namespace {

// A request that names one pen: its reply carries the pen's id, which becomes
// a new reference for the caller.
_OrvexPenEmulatorStatus ReferenceFromReply(
    OrvexPenEmulatorHandle handle, Emulator& emulator, Wire::Op op, std::string fields, OrvexPenEmulatorPenHandle* pen)
{
    Reply reply;
    if (const auto status = Call(emulator, op, std::move(fields), reply))
        return status;
    Wire::Reader in(reply.fields);
    const uint32_t id = in.U32();
    if (!in.Done())
        return Malformed();
    *pen = Reference(handle, id);
    return OrvexPenEmulatorStatusSuccess;
}

} // namespace

_OrvexPenEmulatorStatus OrvexPenEmulatorCreatePen(
    OrvexPenEmulatorHandle handle, const char* serial, uint16_t pid, uint16_t vid, OrvexPenEmulatorPenHandle* pen)
{
    lastError.Clear();
    std::string serialText;
    if (!TextArgument(serial, "serial", serialText))
        return OrvexPenEmulatorStatusBadArgument;
    if (pen == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    const auto emulator = FindEmulator(handle);
    if (!emulator)
        return NoEmulator(handle);
    Wire::Writer fields;
    // The order of the fields is part of the request's format: serial, then pid, then vid.
    fields.Text(serialText).U16(pid).U16(vid);
    return ReferenceFromReply(handle, *emulator, Wire::Op::CreatePen, fields.TakeFields(), pen);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorGetPen(
    OrvexPenEmulatorHandle handle, const char* serial, OrvexPenEmulatorPenHandle* pen)
{
    lastError.Clear();
    std::string serialText;
    if (!TextArgument(serial, "serial", serialText))
        return OrvexPenEmulatorStatusBadArgument;
    if (pen == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    const auto emulator = FindEmulator(handle);
    if (!emulator)
        return NoEmulator(handle);
    Wire::Writer fields;
    fields.Text(serialText);
    return ReferenceFromReply(handle, *emulator, Wire::Op::FindPen, fields.TakeFields(), pen);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorGetPens(
    OrvexPenEmulatorHandle handle, OrvexPenEmulatorPenHandle** pens, uint32_t* count)
{
    lastError.Clear();
    if (pens == nullptr || count == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "an out-parameter is null");
    const auto emulator = FindEmulator(handle);
    if (!emulator)
        return NoEmulator(handle);
    Reply reply;
    if (const auto status = Call(*emulator, Wire::Op::EnumeratePens, {}, reply))
        return status;
    Wire::Reader in(reply.fields);
    const uint32_t n = in.U32();
    if (!in.Ok() || in.Rest().size() != size_t(n) * 4)
        return Malformed();
    auto* array = NewArray<OrvexPenEmulatorPenHandle>(n);
    if (array == nullptr)
        return Fail(OrvexPenEmulatorStatusFailure, "out of memory");
    // The array holds one reference on each pen, given back by OrvexPenEmulatorPensFree.
    for (uint32_t i = 0; i < n; ++i)
        array[i] = Reference(handle, in.U32());
    *pens = array;
    *count = n;
    return OrvexPenEmulatorStatusSuccess;
}

// Gives back the array's references and then its memory. A pen the caller wants to keep longer
// must be retained before this call. The caller's pointer is set to null, so a second call with
// the same variable does nothing.
void OrvexPenEmulatorPensFree(OrvexPenEmulatorPenHandle** pens)
{
    if (pens == nullptr || *pens == nullptr)
        return;
    // The block to free is the header found from the array pointer, and the header also holds the
    // number of pens, so it is freed only after the loop.
    ArrayHeader* header = HeaderOf(*pens);
    for (uint32_t i = 0; i < header->count; ++i)
        Unreference((*pens)[i]);
    std::free(header);
    *pens = nullptr;
}

OrvexPenEmulatorPenHandle OrvexPenEmulatorPenRetain(OrvexPenEmulatorPenHandle pen)
{
    EmulatorTable& table = Handles();
    std::lock_guard lock(table.mutex);
    const auto it = table.pens.find(pen);
    if (it == table.pens.end())
        return OrvexPenEmulatorInvalidHandle;
    ++it->second.references;
    return pen;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenRelease(OrvexPenEmulatorPenHandle pen)
{
    lastError.Clear();
    {
        EmulatorTable& table = Handles();
        std::lock_guard lock(table.mutex);
        if (table.pens.count(pen) == 0)
            return Fail(OrvexPenEmulatorStatusInvalidHandle, "no emulated pen with handle " + std::to_string(pen));
    }
    Unreference(pen);
    return OrvexPenEmulatorStatusSuccess;
}

// The text is a copy owned by the caller, to be given back with OrvexPenEmulatorFree.
_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetSerial(OrvexPenEmulatorPenHandle pen, char** serial)
{
    lastError.Clear();
    if (serial == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    Reply reply;
    if (const auto status = PenCall(
            pen, Wire::Op::GetText, [](Wire::Writer& w) { w.U8(static_cast<uint8_t>(Wire::TextField::Serial)); },
            reply))
        return status;
    Wire::Reader in(reply.fields);
    const std::string text = in.Text();
    if (!in.Done())
        return Malformed();
    // One byte more than the text, for the terminating zero that the copy below includes: a serial
    // of 5 bytes takes 6.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr)
        return Fail(OrvexPenEmulatorStatusFailure, "out of memory");
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *serial = copy;
    return OrvexPenEmulatorStatusSuccess;
}

// Shared by the PID and VID queries, which differ only in the field they ask for. It clears the
// last error for both.
static _OrvexPenEmulatorStatus GetId16(OrvexPenEmulatorPenHandle pen, Wire::NumberField field, uint16_t* out)
{
    lastError.Clear();
    if (out == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    Reply reply;
    if (const auto status = PenCall(
            pen, Wire::Op::GetNumber, [field](Wire::Writer& w) { w.U8(static_cast<uint8_t>(field)); }, reply))
        return status;
    Wire::Reader in(reply.fields);
    // Numbers travel as 32 bits, whichever field was asked for; the caller gets the low 16.
    const uint32_t value = in.U32();
    if (!in.Done())
        return Malformed();
    *out = static_cast<uint16_t>(value);
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetPID(OrvexPenEmulatorPenHandle pen, uint16_t* pid)
{
    return GetId16(pen, Wire::NumberField::Pid, pid);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetVID(OrvexPenEmulatorPenHandle pen, uint16_t* vid)
{
    return GetId16(pen, Wire::NumberField::Vid, vid);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetConnections(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenConnectionType** connections, uint32_t* count)
{
    lastError.Clear();
    if (connections == nullptr || count == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "an out-parameter is null");
    Reply reply;
    if (const auto status = PenCall(pen, Wire::Op::GetConnections, nullptr, reply))
        return status;
    Wire::Reader in(reply.fields);
    const uint32_t n = in.U32();
    // Each connection is one byte, and there are two known types, so a valid reply has at most 2
    // after the count. As with the pens, the size is checked before the array is allocated.
    if (!in.Ok() || in.Rest().size() != n || n > 2)
        return Malformed();
    auto* array = NewArray<_OrvexPenEmulatorPenConnectionType>(n);
    if (array == nullptr)
        return Fail(OrvexPenEmulatorStatusFailure, "out of memory");
    for (uint32_t i = 0; i < n; ++i)
        array[i] = static_cast<_OrvexPenEmulatorPenConnectionType>(in.U8());
    *connections = array;
    *count = n;
    return OrvexPenEmulatorStatusSuccess;
}

// Connection types hold no references, so unlike the pens' array only the memory goes, again
// starting from the header.
void OrvexPenEmulatorPenConnectionsFree(_OrvexPenEmulatorPenConnectionType** connections)
{
    if (connections == nullptr || *connections == nullptr)
        return;
    std::free(HeaderOf(*connections));
    *connections = nullptr;
}

static _OrvexPenEmulatorStatus Connect(
    OrvexPenEmulatorPenHandle pen, Wire::Op op, _OrvexPenEmulatorPenConnectionType type)
{
    lastError.Clear();
    // Checked before the type is narrowed to a byte, since a value such as 0x100 would otherwise
    // be sent as 0.
    if (type != OrvexPenEmulatorPenConnectionTypeUSB && type != OrvexPenEmulatorPenConnectionTypeBluetooth)
        return Fail(OrvexPenEmulatorStatusBadArgument, "unknown connection type " + std::to_string(int(type)));
    Reply reply;
    return PenCall(
        pen, op, [type](Wire::Writer& w) { w.U8(static_cast<uint8_t>(type)); }, reply);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenAttach(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenConnectionType type)
{
    return Connect(pen, Wire::Op::Attach, type);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenDetach(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenConnectionType type)
{
    return Connect(pen, Wire::Op::Detach, type);
}

// Only asks the service to forget the pen; the caller's references are not given back here and
// still need their releases.
_OrvexPenEmulatorStatus OrvexPenEmulatorPenForget(OrvexPenEmulatorPenHandle pen)
{
    lastError.Clear();
    Reply reply;
    return PenCall(pen, Wire::Op::Forget, nullptr, reply);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetOption(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenOption option, bool* enabled)
{
    lastError.Clear();
    if (enabled == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    // The option is sent as one byte, so 0x101 would arrive as option 1 without this check. Values
    // up to 0xff go to the service, which decides whether it knows them.
    if (static_cast<uint32_t>(option) > 0xff)
        return Fail(OrvexPenEmulatorStatusBadArgument, "unknown pen option " + std::to_string(option));
    Reply reply;
    if (const auto status = PenCall(
            pen, Wire::Op::GetOption, [&](Wire::Writer& w) { w.U8(static_cast<uint8_t>(option)); }, reply))
        return status;
    Wire::Reader in(reply.fields);
    // Read into a local first, so a malformed reply leaves the caller's variable untouched.
    const bool value = in.Bool();
    if (!in.Done())
        return Malformed();
    *enabled = value;
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenSetOption(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenOption option, bool enabled)
{
    lastError.Clear();
    if (static_cast<uint32_t>(option) > 0xff)
        return Fail(OrvexPenEmulatorStatusBadArgument, "unknown pen option " + std::to_string(option));
    Reply reply;
    return PenCall(
        pen, Wire::Op::SetOption, [&](Wire::Writer& w) { w.U8(static_cast<uint8_t>(option)).Bool(enabled); }, reply);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenSendNotification(
    OrvexPenEmulatorPenHandle pen, const char* data, uint32_t size)
{
    lastError.Clear();
    // A null pointer is accepted with size 0, which sends an empty notification.
    if (data == nullptr && size > 0)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the data pointer is null");
    // Refused before the request is built, so oversized data is neither copied nor sent. A size
    // equal to the limit still passes.
    if (size > Wire::MaxContentSize)
        return Fail(OrvexPenEmulatorStatusBadArgument,
            "a notification of " + std::to_string(size) + " bytes is over the limit of "
                + std::to_string(Wire::MaxContentSize));
    Reply reply;
    return PenCall(
        pen, Wire::Op::SendNotification, [&](Wire::Writer& w) { w.Bytes(data, size); }, reply);
}

// For single blocks such as the serial; null is allowed. Arrays need their own free functions,
// because their block starts at the header and the pens' array also holds references.
void OrvexPenEmulatorFree(void* pointer) { std::free(pointer); }

// Entry points that return a status clear the details when they start, so read them before the
// next such call.
const char* OrvexPenEmulatorGetLastErrorDetails(void) { return lastError.Get(); }

} // extern "C"
