#include "FakeEmulatorLibrary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

// A const at namespace scope would normally be local to this file; extern "C" gives it the
// external linkage that users of the library's symbol need.
extern "C" const uint32_t OrvexPenEmulatorInvalidHandle = FakeEmulatorLibrary::InvalidHandleValue;

namespace FakeEmulatorLibrary {
namespace {

// Tests write this through Fake() and the C functions read it, so a change takes effect from the
// next call.
State state;
// Pointers currently in the caller's hands. It grows and shrinks together with state.outstanding.
std::set<const void*> handedOut;

std::string Text(const char* text) { return text != nullptr ? "\"" + std::string(text) + "\"" : "null"; }

template <typename... Args> void Record(const char* function, const Args&... args)
{
    std::string call = std::string(function) + "(";
    bool first = true;
    ((call += (first ? "" : ", ") + args, first = false), ...);
    state.calls.push_back(call + ")");
}

std::string N(uint64_t value) { return std::to_string(value); }

// A scripted failure is not used up: it applies to every call of that function until the test
// removes it or resets. The callers pass __func__, so the keys in state.failing are the exact C
// function names.
_OrvexPenEmulatorStatus Status(const char* function)
{
    const auto found = state.failing.find(function);
    return found == state.failing.end() ? OrvexPenEmulatorStatusSuccess : found->second;
}

// Allocates memory the caller has to give back, and counts it.
void* HandOut(size_t bytes)
{
    // malloc(0) may return null. Asking for at least one byte gives even an empty array a pointer
    // of its own that can be tracked.
    void* pointer = std::malloc(bytes > 0 ? bytes : 1);
    handedOut.insert(pointer);
    ++state.outstanding;
    return pointer;
}

void TakeBack(const void* pointer, const char* function)
{
    // erase returns 0 for a foreign pointer, a null or one already returned. That fails the test
    // and skips the free, so the heap is not damaged.
    if (handedOut.erase(pointer) != 1) {
        ADD_FAILURE() << function << " was given a pointer the library never handed out";
        return;
    }
    --state.outstanding;
    std::free(const_cast<void*>(pointer));
}

// The extra byte carries the terminating zero, so the caller can read the copy as a C string.
char* CopyText(const std::string& text)
{
    auto* copy = static_cast<char*>(HandOut(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

template <typename Element>
_OrvexPenEmulatorStatus HandOutArray(
    const char* function, const std::vector<Element>& items, Element** array, uint32_t* count)
{
    const auto status = Status(function);
    if (status != OrvexPenEmulatorStatusSuccess)
        return status;
    *array = static_cast<Element*>(HandOut(sizeof(Element) * items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        (*array)[i] = items[i];
    *count = static_cast<uint32_t>(items.size());
    return status;
}

template <typename Element> void TakeBackArray(const char* function, Element** array)
{
    Record(function, std::string(array != nullptr ? "&array" : "null"));
    if (array == nullptr)
        return;
    TakeBack(*array, function);
    *array = nullptr;
}

} // namespace

State& Fake() { return state; }

// Frees what a test left behind before forgetting it, so one leaking test does not affect the
// next. It also sets outstanding to 0, so a leak check must come first.
void Reset()
{
    for (const void* pointer : handedOut)
        std::free(const_cast<void*>(pointer));
    handedOut.clear();
    state = State();
}

} // namespace FakeEmulatorLibrary

using FakeEmulatorLibrary::HandOutArray;
using FakeEmulatorLibrary::N;
using FakeEmulatorLibrary::Record;
using FakeEmulatorLibrary::state;
using FakeEmulatorLibrary::Status;
using FakeEmulatorLibrary::TakeBackArray;
using FakeEmulatorLibrary::Text;

extern "C" {

// Reads the handle before deciding the result, so the caller must have initialised it. The log
// shows that incoming value, by name if it is the invalid one.
_OrvexPenEmulatorStatus OrvexPenEmulatorCreate(const char* name, OrvexPenEmulatorHandle* emulator)
{
    Record(__func__, Text(name), *emulator == OrvexPenEmulatorInvalidHandle ? "InvalidHandle" : N(*emulator));
    const auto status = Status(__func__);
    // With createLeavesHandle set, the call reports success but the caller keeps whatever handle
    // it passed in.
    if (status == OrvexPenEmulatorStatusSuccess && !state.createLeavesHandle)
        *emulator = state.emulatorHandle;
    return status;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorRelease(OrvexPenEmulatorHandle emulator)
{
    Record(__func__, N(emulator));
    return Status(__func__);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorSetEventHandlers(OrvexPenEmulatorHandle emulator,
    OrvexPenEmulatorPenEventCallback penCreated, OrvexPenEmulatorPenEventCallback penForgotten, void* context)
{
    Record(__func__, N(emulator), std::string(penCreated != nullptr ? "callback" : "null"),
        std::string(penForgotten != nullptr ? "callback" : "null"),
        std::string(context != nullptr ? "context" : "null"));
    const auto status = Status(__func__);
    if (status == OrvexPenEmulatorStatusSuccess) {
        state.penCreated = penCreated;
        state.penForgotten = penForgotten;
        state.context = context;
    }
    return status;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorCreatePen(
    OrvexPenEmulatorHandle emulator, const char* serial, uint16_t pid, uint16_t vid, OrvexPenEmulatorPenHandle* pen)
{
    Record(__func__, N(emulator), Text(serial), N(pid), N(vid));
    const auto status = Status(__func__);
    if (status == OrvexPenEmulatorStatusSuccess)
        *pen = state.penHandle;
    return status;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorGetPen(
    OrvexPenEmulatorHandle emulator, const char* serial, OrvexPenEmulatorPenHandle* pen)
{
    Record(__func__, N(emulator), Text(serial));
    const auto status = Status(__func__);
    if (status == OrvexPenEmulatorStatusSuccess)
        *pen = state.penHandle;
    return status;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorGetPens(
    OrvexPenEmulatorHandle emulator, OrvexPenEmulatorPenHandle** pens, uint32_t* count)
{
    Record(__func__, N(emulator));
    return HandOutArray(__func__, state.pens, pens, count);
}

void OrvexPenEmulatorPensFree(OrvexPenEmulatorPenHandle** pens) { TakeBackArray(__func__, pens); }

// Nothing is counted here. Tests judge the balance of retains and releases from the log.
OrvexPenEmulatorPenHandle OrvexPenEmulatorPenRetain(OrvexPenEmulatorPenHandle pen)
{
    Record(__func__, N(pen));
    return pen;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenRelease(OrvexPenEmulatorPenHandle pen)
{
    Record(__func__, N(pen));
    return Status(__func__);
}

// The text is a fresh copy that the caller returns through OrvexPenEmulatorFree.
_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetSerial(OrvexPenEmulatorPenHandle pen, char** serial)
{
    Record(__func__, N(pen));
    const auto status = Status(__func__);
    if (status == OrvexPenEmulatorStatusSuccess)
        *serial = FakeEmulatorLibrary::CopyText(state.serial);
    return status;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetPID(OrvexPenEmulatorPenHandle pen, uint16_t* pid)
{
    Record(__func__, N(pen));
    const auto status = Status(__func__);
    if (status == OrvexPenEmulatorStatusSuccess)
        *pid = state.pid;
    return status;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetVID(OrvexPenEmulatorPenHandle pen, uint16_t* vid)
{
    Record(__func__, N(pen));
    const auto status = Status(__func__);
    if (status == OrvexPenEmulatorStatusSuccess)
        *vid = state.vid;
    return status;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetConnections(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenConnectionType** connections, uint32_t* count)
{
    Record(__func__, N(pen));
    return HandOutArray(__func__, state.connections, connections, count);
}

void OrvexPenEmulatorPenConnectionsFree(_OrvexPenEmulatorPenConnectionType** connections)
{
    TakeBackArray(__func__, connections);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenAttach(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenConnectionType type)
{
    Record(__func__, N(pen), N(type));
    return Status(__func__);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenDetach(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenConnectionType type)
{
    Record(__func__, N(pen), N(type));
    return Status(__func__);
}

// Does not fire the penForgotten callback; a test calls that itself.
_OrvexPenEmulatorStatus OrvexPenEmulatorPenForget(OrvexPenEmulatorPenHandle pen)
{
    Record(__func__, N(pen));
    return Status(__func__);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectsInfo(
    OrvexPenEmulatorPenHandle pen, OrvexPenEmulatorPenObjectInfo** infos, uint32_t* count)
{
    Record(__func__, N(pen));
    // Names live in the array: they stay valid until the array goes back.
    std::vector<OrvexPenEmulatorPenObjectInfo> records;
    static std::vector<std::string> names;
    names.clear();
    for (const auto& [name, size] : state.objects)
        names.push_back(name);
    for (size_t i = 0; i < names.size(); ++i)
        records.push_back({ names[i].data(), state.objects[i].second });
    return HandOutArray(__func__, records, infos, count);
}

void OrvexPenEmulatorPenObjectsInfoFree(OrvexPenEmulatorPenObjectInfo** infos) { TakeBackArray(__func__, infos); }

// Returns the same JSON whatever the id; the id matters only in the log.
_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetJsonObject(OrvexPenEmulatorPenHandle pen, const char* id, char** json)
{
    Record(__func__, N(pen), Text(id));
    const auto status = Status(__func__);
    if (status == OrvexPenEmulatorStatusSuccess)
        *json = FakeEmulatorLibrary::CopyText(state.json);
    return status;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenPutJsonObject(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* json)
{
    Record(__func__, N(pen), Text(id), Text(json));
    return Status(__func__);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetBinaryObject(
    OrvexPenEmulatorPenHandle pen, const char* id, char** data, uint32_t* size)
{
    Record(__func__, N(pen), Text(id));
    const auto status = Status(__func__);
    if (status != OrvexPenEmulatorStatusSuccess)
        return status;
    *size = static_cast<uint32_t>(state.binary.size());
    if (state.binary.empty()) {
        *data = reinterpret_cast<char*>(0x1); // not a pointer: must be neither read nor freed
        return status;
    }
    *data = static_cast<char*>(FakeEmulatorLibrary::HandOut(state.binary.size()));
    std::memcpy(*data, state.binary.data(), state.binary.size());
    return status;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenPutBinaryObject(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* data, uint32_t size)
{
    Record(__func__, N(pen), Text(id), data != nullptr ? std::string(data, size) : std::string("null"), N(size));
    return Status(__func__);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenDeleteObject(OrvexPenEmulatorPenHandle pen, const char* id)
{
    Record(__func__, N(pen), Text(id));
    return Status(__func__);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectWithPath(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* path)
{
    Record(__func__, N(pen), Text(id), Text(path));
    return Status(__func__);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenPutObjectWithPath(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* path)
{
    Record(__func__, N(pen), Text(id), Text(path));
    return Status(__func__);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectPermission(
    OrvexPenEmulatorPenHandle pen, const char* id, _OrvexPenEmulatorPenObjectPermission permission, bool* allowed)
{
    Record(__func__, N(pen), Text(id), N(permission), std::string(*allowed ? "true" : "false"));
    const auto status = Status(__func__);
    if (status == OrvexPenEmulatorStatusSuccess)
        *allowed = state.flag;
    return status;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenSetObjectPermission(
    OrvexPenEmulatorPenHandle pen, const char* id, _OrvexPenEmulatorPenObjectPermission permission, bool allowed)
{
    Record(__func__, N(pen), Text(id), N(permission), std::string(allowed ? "true" : "false"));
    return Status(__func__);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetOption(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenOption option, bool* enabled)
{
    Record(__func__, N(pen), N(option), std::string(*enabled ? "true" : "false"));
    const auto status = Status(__func__);
    if (status == OrvexPenEmulatorStatusSuccess)
        *enabled = state.flag;
    return status;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenSetOption(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenOption option, bool enabled)
{
    Record(__func__, N(pen), N(option), std::string(enabled ? "true" : "false"));
    return Status(__func__);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenSendNotification(
    OrvexPenEmulatorPenHandle pen, const char* data, uint32_t size)
{
    Record(__func__, N(pen), data != nullptr ? std::string(data, size) : std::string("null"), N(size));
    return Status(__func__);
}

// The log entry leaves out the pointer, whose value changes from run to run. Arrays have their own
// free functions with their own entries.
void OrvexPenEmulatorFree(void* pointer)
{
    Record(__func__);
    FakeEmulatorLibrary::TakeBack(pointer, __func__);
}

// Returns the test's pointer as it is, null by default, and the caller does not own it.
const char* OrvexPenEmulatorGetLastErrorDetails(void)
{
    Record(__func__);
    return state.lastErrorDetails;
}

} // extern "C"
