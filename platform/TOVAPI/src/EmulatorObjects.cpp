// The emulator half's pen objects: reading, writing, listing and deleting
// them and their permissions, and moving them to and from files, which are
// read and written here, in the calling process, never by the service.
#include "OrvexTOVAPI.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "EmulatorHandles.h"
#include "LocalFiles.h"

using namespace OrvexTOV;
using namespace OrvexTOV::Emulation;

namespace {

// Shared by the entry points that fetch an object. It does not clear the thread's details, which
// they do first, and `content` is meaningful only on success.
_OrvexPenEmulatorStatus GetObject(
    OrvexPenEmulatorPenHandle pen, const char* id, Wire::ObjectKind kind, std::string& content)
{
    std::string name;
    if (!TextArgument(id, "object id", name))
        return OrvexPenEmulatorStatusBadArgument;
    Reply reply;
    // Any nonzero status counts as failure, a test that relies on the success status being zero.
    // The same form is used throughout this file.
    if (const auto status = PenCall(
            pen, Wire::Op::GetObject, [&](Wire::Writer& w) { w.Text(name).U8(static_cast<uint8_t>(kind)); }, reply))
        return status;
    Wire::Reader in(reply.fields);
    content = in.Bytes();
    if (!in.Done())
        return Malformed();
    return OrvexPenEmulatorStatusSuccess;
}

// Shared by the entry points that store an object. `data` may be null only when `size` is 0.
_OrvexPenEmulatorStatus PutObject(
    OrvexPenEmulatorPenHandle pen, const char* id, Wire::ObjectKind kind, const char* data, size_t size)
{
    std::string name;
    if (!TextArgument(id, "object id", name))
        return OrvexPenEmulatorStatusBadArgument;
    // Refused before the request is built, so an oversized object costs no copy and no round trip.
    // Exactly the limit is let through.
    if (size > Wire::MaxContentSize)
        return Fail(OrvexPenEmulatorStatusBadArgument,
            "object '" + name + "' is " + std::to_string(size) + " bytes; the limit is "
                + std::to_string(Wire::MaxContentSize));
    Reply reply;
    return PenCall(
        pen, Wire::Op::PutObject,
        [&](Wire::Writer& w) { w.Text(name).U8(static_cast<uint8_t>(kind)).Bytes(data, size); }, reply);
}

} // namespace

extern "C" {

// The caller's variables are written only at the very end, so on failure they keep their old
// values.
_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectsInfo(
    OrvexPenEmulatorPenHandle pen, OrvexPenEmulatorPenObjectInfo** infos, uint32_t* count)
{
    lastError.Clear();
    if (infos == nullptr || count == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "an out-parameter is null");
    Reply reply;
    if (const auto status = PenCall(pen, Wire::Op::ObjectsInfo, nullptr, reply))
        return status;
    Wire::Reader in(reply.fields);
    // The count comes from the reply and is not to be believed until checked. The product below is
    // taken in size_t: in 32 bits, 0x20000000 records of 8 bytes would wrap to 0 and pass.
    const uint32_t n = in.U32();
    // Each record takes at least 8 bytes: a bound before allocating.
    if (!in.Ok() || in.Rest().size() < size_t(n) * 8)
        return Malformed();
    // The whole reply is parsed into C++ objects first, so a malformed one is refused before there
    // is any C memory to free.
    std::vector<std::pair<std::string, uint32_t>> records;
    records.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Name and size are read in separate statements, since the order in which function
        // arguments are evaluated is not fixed and the reader must take them in wire order.
        std::string name = in.Text();
        const uint32_t size = in.U32();
        records.emplace_back(std::move(name), size);
    }
    if (!in.Done())
        return Malformed();
    // With no objects this is still a non-null array, because NewArray makes room for at least one
    // element. It goes back through the free function like any other.
    auto* array = NewArray<OrvexPenEmulatorPenObjectInfo>(n);
    if (array == nullptr)
        return Fail(OrvexPenEmulatorStatusFailure, "out of memory");
    for (uint32_t i = 0; i < n; ++i) {
        array[i].name = static_cast<char*>(std::malloc(records[i].first.size() + 1));
        if (array[i].name == nullptr) {
            // Only the first `i` names are set; the rest of the block is uninitialized. Lowering
            // the count keeps the free function to those: a failure at index 2 frees names 0 and
            // 1, then the block.
            HeaderOf(array)->count = i;
            OrvexPenEmulatorPenObjectsInfoFree(&array);
            return Fail(OrvexPenEmulatorStatusFailure, "out of memory");
        }
        std::memcpy(array[i].name, records[i].first.c_str(), records[i].first.size() + 1);
        array[i].size = records[i].second;
    }
    *infos = array;
    *count = n;
    return OrvexPenEmulatorStatusSuccess;
}

// Takes only arrays made by OrvexPenEmulatorPenGetObjectsInfo, as the element count is read from
// the header in front of them. The caller's pointer is set to null, so a second call with the same
// variable does nothing.
void OrvexPenEmulatorPenObjectsInfoFree(OrvexPenEmulatorPenObjectInfo** infos)
{
    if (infos == nullptr || *infos == nullptr)
        return;
    ArrayHeader* header = HeaderOf(*infos);
    for (uint32_t i = 0; i < header->count; ++i)
        std::free((*infos)[i].name);
    // The header is the start of the malloc block; the array pointer itself lies inside it and
    // cannot be freed.
    std::free(header);
    *infos = nullptr;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetJsonObject(OrvexPenEmulatorPenHandle pen, const char* id, char** json)
{
    lastError.Clear();
    if (json == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    std::string content;
    if (const auto status = GetObject(pen, id, Wire::ObjectKind::Json, content))
        return status;
    // One byte more for the terminating zero, so an empty object gives an empty string and not
    // null. The block is handed over to the caller.
    char* copy = static_cast<char*>(std::malloc(content.size() + 1));
    if (copy == nullptr)
        return Fail(OrvexPenEmulatorStatusFailure, "out of memory");
    std::memcpy(copy, content.c_str(), content.size() + 1);
    *json = copy;
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenPutJsonObject(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* json)
{
    lastError.Clear();
    if (json == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the JSON text is null");
    // The text ends at its first zero byte; the terminator is not sent.
    return PutObject(pen, id, Wire::ObjectKind::Json, json, std::strlen(json));
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetBinaryObject(
    OrvexPenEmulatorPenHandle pen, const char* id, char** data, uint32_t* size)
{
    lastError.Clear();
    if (data == nullptr || size == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "an out-parameter is null");
    std::string content;
    if (const auto status = GetObject(pen, id, Wire::ObjectKind::Any, content))
        return status;
    // An empty object succeeds with a null pointer and size 0. It skips malloc, which may return
    // null for 0 bytes and would then look like lack of memory. The data carries no terminating
    // zero, so the caller must go by the size.
    char* copy = nullptr;
    if (!content.empty()) {
        copy = static_cast<char*>(std::malloc(content.size()));
        if (copy == nullptr)
            return Fail(OrvexPenEmulatorStatusFailure, "out of memory");
        std::memcpy(copy, content.data(), content.size());
    }
    *data = copy;
    *size = static_cast<uint32_t>(content.size());
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenPutBinaryObject(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* data, uint32_t size)
{
    lastError.Clear();
    // Null with size 0 is allowed and stores an empty object.
    if (data == nullptr && size > 0)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the data pointer is null");
    return PutObject(pen, id, Wire::ObjectKind::Binary, data, size);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenDeleteObject(OrvexPenEmulatorPenHandle pen, const char* id)
{
    lastError.Clear();
    std::string name;
    if (!TextArgument(id, "object id", name))
        return OrvexPenEmulatorStatusBadArgument;
    // Needed for the call, but its fields are not looked at: the status is the whole answer.
    Reply reply;
    return PenCall(
        pen, Wire::Op::DeleteObject, [&](Wire::Writer& w) { w.Text(name); }, reply);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectWithPath(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* path)
{
    lastError.Clear();
    if (path == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the file path is null");
    std::string content;
    if (const auto status = GetObject(pen, id, Wire::ObjectKind::Any, content))
        return status;
    std::string error;
    // Reached only with the complete content in hand, so a failed fetch leaves the file untouched.
    if (!WriteFile(path, content, error))
        return Fail(OrvexPenEmulatorStatusFailure, error);
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenPutObjectWithPath(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* path)
{
    lastError.Clear();
    if (path == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the file path is null");
    std::string content, error;
    // The file is read before PutObject checks the id, so when both are bad the file's error is
    // the one reported. ReadFile applies the same size limit as PutObject.
    if (!ReadFile(path, content, error))
        return Fail(OrvexPenEmulatorStatusBadArgument, error);
    // Detect stands in the kind byte where the entry points for JSON and binary data name their
    // own kind.
    return PutObject(pen, id, Wire::ObjectKind::Detect, content.data(), content.size());
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectPermission(
    OrvexPenEmulatorPenHandle pen, const char* id, _OrvexPenEmulatorPenObjectPermission permission, bool* allowed)
{
    lastError.Clear();
    std::string name;
    if (!TextArgument(id, "object id", name))
        return OrvexPenEmulatorStatusBadArgument;
    if (allowed == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    Reply reply;
    if (const auto status = PenCall(
            pen, Wire::Op::GetPermission, [&](Wire::Writer& w) { w.Text(name).U8(static_cast<uint8_t>(permission)); },
            reply))
        return status;
    Wire::Reader in(reply.fields);
    // Held back until the reply has proved well formed, so `*allowed` is not changed by a
    // malformed one.
    const bool value = in.Bool();
    if (!in.Done())
        return Malformed();
    *allowed = value;
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenSetObjectPermission(
    OrvexPenEmulatorPenHandle pen, const char* id, _OrvexPenEmulatorPenObjectPermission permission, bool allowed)
{
    lastError.Clear();
    std::string name;
    if (!TextArgument(id, "object id", name))
        return OrvexPenEmulatorStatusBadArgument;
    // The permission travels as one byte. Without this check 256 would be cut to 0 and change a
    // different permission; a negative value becomes a large one in the cast and is refused as
    // well.
    if (static_cast<uint32_t>(permission) > 0xff)
        return Fail(OrvexPenEmulatorStatusBadArgument, "unknown object permission " + std::to_string(permission));
    Reply reply;
    return PenCall(
        pen, Wire::Op::SetPermission,
        [&](Wire::Writer& w) { w.Text(name).U8(static_cast<uint8_t>(permission)).Bool(allowed); }, reply);
}

} // extern "C"
