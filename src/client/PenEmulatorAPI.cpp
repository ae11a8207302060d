#include "PenEmulatorAPI.h"

#include <utility>

namespace Orvex::PenEmulatorAPI {

const uint32_t InvalidHandle = OrvexPenEmulatorInvalidHandle;

namespace {

// Copies the text at the time of failure. Missing details become an empty string, which Exception
// leaves out of its message.
Exception ExceptionWithDetails(_OrvexPenEmulatorStatus status)
{
    // The details text stays the library's: copied here, never freed.
    const char* details = OrvexPenEmulatorGetLastErrorDetails();
    return Exception(status, details != nullptr ? std::string(details) : std::string());
}

void Check(_OrvexPenEmulatorStatus status)
{
    if (status != OrvexPenEmulatorStatusSuccess)
        throw ExceptionWithDetails(status);
}

// Gives a text or buffer of the library back when the copy is done, or when
// copying it ran out of memory.
class LibraryBuffer {
public:
    explicit LibraryBuffer(void* pointer)
        : pointer_(pointer)
    {
    }
    ~LibraryBuffer() { OrvexPenEmulatorFree(pointer_); }
    LibraryBuffer(const LibraryBuffer&) = delete;
    LibraryBuffer& operator=(const LibraryBuffer&) = delete;

private:
    void* pointer_;
};

// Same for the arrays, which go back through their own free functions, each
// taking the address of the array pointer.
template <typename Element, void (*FreeArray)(Element**)> class LibraryArray {
public:
    explicit LibraryArray(Element*& array)
        : array_(array)
    {
    }
    ~LibraryArray() { FreeArray(&array_); }
    LibraryArray(const LibraryArray&) = delete;
    LibraryArray& operator=(const LibraryArray&) = delete;

private:
    Element*& array_;
};

std::shared_ptr<IPen> AdoptPen(OrvexPenEmulatorPenHandle handle)
{
    // The handle carries a reference that is ours from here on, even if
    // the Pen cannot be made.
    try {
        return std::make_shared<Pen>(handle);
    } catch (...) {
        // No Pen exists to release the reference in its destructor, so it is released here before
        // the error goes on.
        if (handle != InvalidHandle)
            OrvexPenEmulatorPenRelease(handle);
        throw;
    }
}

uint32_t SizeOf(const std::vector<char>& bytes) { return static_cast<uint32_t>(bytes.size()); }

const char* DataOf(const std::vector<char>& bytes) { return bytes.empty() ? nullptr : bytes.data(); }

} // namespace

// ---------------------------------------------------------------------------

Exception::Exception(_OrvexPenEmulatorStatus status, const std::string& details)
    : status(status)
{
    // A status the table does not name reads as the general failure; the
    // status itself is kept as it came.
    const char* name = Errors::Default.name;
    for (const auto& item : Errors::All) {
        if (item.value == status) {
            name = item.name;
            break;
        }
    }
    message = name;
    if (!details.empty()) {
        this->details = details;
        message += " (";
        message += details;
        message += ")";
    }
}

const char* Exception::what() const noexcept { return message.c_str(); }

// ---------------------------------------------------------------------------

std::shared_ptr<IEmulator> IEmulator::Create(const std::string& name) { return std::make_shared<Emulator>(name); }

// `context` is the Emulator that SetEventHandlers() registered as `this`. A null serial reaches
// the handler as an empty string.
void EntryOf::PenCreated(const char* serial, void* context)
{
    // A copy, so that the handler may run while the owner's thread goes on.
    const PenEventHandler handler = static_cast<Emulator*>(context)->onPenCreated;
    if (handler)
        handler(serial != nullptr ? std::string(serial) : std::string());
}

void EntryOf::PenForgotten(const char* serial, void* context)
{
    const PenEventHandler handler = static_cast<Emulator*>(context)->onPenForgotten;
    if (handler)
        handler(serial != nullptr ? std::string(serial) : std::string());
}

Emulator::Emulator(const std::string& name)
    : handle(InvalidHandle)
{
    Check(OrvexPenEmulatorCreate(name.c_str(), &handle));
}

Emulator::~Emulator()
{
    // The handle goes first, so no event can reach the handlers while they
    // are destroyed.
    if (handle != InvalidHandle)
        OrvexPenEmulatorRelease(handle);
}

void Emulator::SetEventHandlers(PenEventHandler created, PenEventHandler forgotten)
{
    onPenCreated = std::move(created);
    onPenForgotten = std::move(forgotten);
    const _OrvexPenEmulatorStatus status = OrvexPenEmulatorSetEventHandlers(
        handle, onPenCreated ? &EntryOf::PenCreated : nullptr, onPenForgotten ? &EntryOf::PenForgotten : nullptr, this);
    if (status != OrvexPenEmulatorStatusSuccess) {
        // Callbacks of an earlier registration may still be held by the
        // library: they must find nothing to run.
        onPenCreated = nullptr;
        onPenForgotten = nullptr;
        throw ExceptionWithDetails(status);
    }
}

std::shared_ptr<IPen> Emulator::CreatePen(const std::string& serial, unsigned short pid, unsigned short vid)
{
    OrvexPenEmulatorPenHandle pen = InvalidHandle;
    Check(OrvexPenEmulatorCreatePen(
        handle, serial.c_str(), static_cast<uint16_t>(pid), static_cast<uint16_t>(vid), &pen));
    return AdoptPen(pen);
}

std::vector<std::shared_ptr<IPen>> Emulator::GetPens()
{
    OrvexPenEmulatorPenHandle* array = nullptr;
    uint32_t count = 0;
    Check(OrvexPenEmulatorGetPens(handle, &array, &count));
    // Made only after Check() has passed, so a failed call frees nothing. From here on the array
    // goes back even if building a Pen throws.
    LibraryArray<OrvexPenEmulatorPenHandle, &OrvexPenEmulatorPensFree> giveBack(array);

    // The array keeps its references: each Pen takes one of its own.
    std::vector<std::shared_ptr<IPen>> pens;
    // With the space reserved, push_back() does not reallocate in the loop.
    pens.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        pens.push_back(AdoptPen(OrvexPenEmulatorPenRetain(array[i])));
    return pens;
}

std::shared_ptr<IPen> Emulator::GetPen(const std::string& serial)
{
    OrvexPenEmulatorPenHandle pen = InvalidHandle;
    Check(OrvexPenEmulatorGetPen(handle, serial.c_str(), &pen));
    return AdoptPen(pen);
}

// ---------------------------------------------------------------------------

Pen::Pen(OrvexPenEmulatorPenHandle handle)
    : handle(handle)
{
}

Pen::~Pen()
{
    // An invalid handle carries no reference to release.
    if (handle != InvalidHandle)
        OrvexPenEmulatorPenRelease(handle);
}

std::string Pen::GetSerial()
{
    char* serial = nullptr;
    Check(OrvexPenEmulatorPenGetSerial(handle, &serial));
    LibraryBuffer giveBack(serial);
    // The result is built before the guard is destroyed, so the copy still reads live memory.
    return serial != nullptr ? std::string(serial) : std::string();
}

unsigned short Pen::GetPID()
{
    uint16_t pid = 0;
    Check(OrvexPenEmulatorPenGetPID(handle, &pid));
    return pid;
}

unsigned short Pen::GetVID()
{
    uint16_t vid = 0;
    Check(OrvexPenEmulatorPenGetVID(handle, &vid));
    return vid;
}

std::set<_OrvexPenEmulatorPenConnectionType> Pen::GetConnections()
{
    _OrvexPenEmulatorPenConnectionType* array = nullptr;
    uint32_t count = 0;
    Check(OrvexPenEmulatorPenGetConnections(handle, &array, &count));
    LibraryArray<_OrvexPenEmulatorPenConnectionType, &OrvexPenEmulatorPenConnectionsFree> giveBack(array);
    // The set drops duplicates and orders by enum value. With a count of 0 the range is empty,
    // even for a null array.
    return std::set<_OrvexPenEmulatorPenConnectionType>(array, array + count);
}

void Pen::Attach(_OrvexPenEmulatorPenConnectionType type) { Check(OrvexPenEmulatorPenAttach(handle, type)); }

void Pen::Detach(_OrvexPenEmulatorPenConnectionType type) { Check(OrvexPenEmulatorPenDetach(handle, type)); }

void Pen::Forget() { Check(OrvexPenEmulatorPenForget(handle)); }

std::vector<IPen::ObjectInfo> Pen::GetObjectsInfo()
{
    OrvexPenEmulatorPenObjectInfo* array = nullptr;
    uint32_t count = 0;
    Check(OrvexPenEmulatorPenGetObjectsInfo(handle, &array, &count));
    LibraryArray<OrvexPenEmulatorPenObjectInfo, &OrvexPenEmulatorPenObjectsInfoFree> giveBack(array);

    std::vector<ObjectInfo> infos;
    infos.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        infos.push_back({ array[i].name != nullptr ? std::string(array[i].name) : std::string(),
            static_cast<size_t>(array[i].size) });
    return infos;
}

std::string Pen::GetJsonObject(const std::string& id)
{
    char* json = nullptr;
    Check(OrvexPenEmulatorPenGetJsonObject(handle, id.c_str(), &json));
    LibraryBuffer giveBack(json);
    return json != nullptr ? std::string(json) : std::string();
}

void Pen::PutJsonObject(const std::string& id, const std::string& json)
{
    // Both texts cross as null-terminated strings. Content with zero bytes goes through
    // PutBinaryObject(), which passes a length.
    Check(OrvexPenEmulatorPenPutJsonObject(handle, id.c_str(), json.c_str()));
}

std::vector<char> Pen::GetBinaryObject(const std::string& id)
{
    char* data = nullptr;
    uint32_t size = 0;
    Check(OrvexPenEmulatorPenGetBinaryObject(handle, id.c_str(), &data, &size));
    // With size 0 there is no buffer to read or give back.
    if (size == 0)
        return {};
    LibraryBuffer giveBack(data);
    // Copies by length, not up to a terminator: for size 5 it takes data[0] to data[4], zero bytes
    // included.
    return data != nullptr ? std::vector<char>(data, data + size) : std::vector<char>();
}

void Pen::PutBinaryObject(const std::string& id, const std::vector<char>& bytes)
{
    // Empty content is sent as a null pointer with size 0.
    Check(OrvexPenEmulatorPenPutBinaryObject(handle, id.c_str(), DataOf(bytes), SizeOf(bytes)));
}

void Pen::DeleteObject(const std::string& id) { Check(OrvexPenEmulatorPenDeleteObject(handle, id.c_str())); }

void Pen::GetObjectWithPath(const std::string& id, const std::string& path)
{
    // Only a status comes back: the object's content is not returned to the caller, and a failure
    // surfaces as an Exception.
    Check(OrvexPenEmulatorPenGetObjectWithPath(handle, id.c_str(), path.c_str()));
}

void Pen::PutObjectWithPath(const std::string& id, const std::string& path)
{
    Check(OrvexPenEmulatorPenPutObjectWithPath(handle, id.c_str(), path.c_str()));
}

bool Pen::GetObjectPermission(const std::string& id, _OrvexPenEmulatorPenObjectPermission permission)
{
    // The initial false is never returned for a failed query: Check() throws first, so false means
    // the library reported success.
    bool allowed = false;
    Check(OrvexPenEmulatorPenGetObjectPermission(handle, id.c_str(), permission, &allowed));
    return allowed;
}

void Pen::SetObjectPermission(const std::string& id, _OrvexPenEmulatorPenObjectPermission permission, bool allowed)
{
    Check(OrvexPenEmulatorPenSetObjectPermission(handle, id.c_str(), permission, allowed));
}

bool Pen::GetOption(_OrvexPenEmulatorPenOption option)
{
    bool enabled = false;
    Check(OrvexPenEmulatorPenGetOption(handle, option, &enabled));
    return enabled;
}

void Pen::SetOption(_OrvexPenEmulatorPenOption option, bool enabled)
{
    Check(OrvexPenEmulatorPenSetOption(handle, option, enabled));
}

void Pen::SendNotification(const std::vector<char>& bytes)
{
    // An empty notification is still passed on, as null with length 0, and the library decides
    // what becomes of it.
    Check(OrvexPenEmulatorPenSendNotification(handle, DataOf(bytes), SizeOf(bytes)));
}

} // namespace Orvex::PenEmulatorAPI
