// A typed layer over the pen access library for the pen tools: an owning pen
// manager whose library events reach replaceable handlers, exceptions that
// carry the library's status, and the names of the library's enumerations.
#pragma once

#include <OrvexTOVAPI.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace PenLibraryAPI {

// Owns one library value and passes it to `Release` when it ends. The
// value-initialised value (manager 0) means "none" and is never released.
template <typename Value, auto Release> class Handle {
public:
    Handle() = default;
    explicit Handle(Value value)
        : handle(value)
    {
    }
    ~Handle() { Reset(); }

    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Moving hands the value over, so it is still released exactly once.
    Handle(Handle&& other) noexcept
        : handle(std::exchange(other.handle, Value {}))
    {
    }
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            Reset();
            handle = std::exchange(other.handle, Value {});
        }
        return *this;
    }

    void Reset()
    {
        if (handle != Value {}) {
            (void)Release(std::exchange(handle, Value {})); // nothing to do about a failed release
        }
    }

    Value handle {};
};

// A library failure: its code, the library's details (possibly empty) and
// the text shown to the user.
class Exception : public std::exception {
public:
    Exception(pen_library_err_t error, const std::string& details)
        : error(error)
    {
        const char* text = PenLibraryErrorToString(error);
        message = text != nullptr ? text : "Unknown error " + std::to_string(error);
        if (!details.empty()) {
            this->details = details;
            message += " (" + details + ")";
        }
    }
    ~Exception() override = default;
    const char* what() const noexcept override { return message.c_str(); }

    pen_library_err_t error;
    std::string details;
    std::string message;
};

// The exception for a failed call, with the details the library recorded for it.
inline Exception ExceptionWithDetails(pen_library_err_t error)
{
    const char* details = PenLibraryGetLastErrorDetails();
    return Exception(error, details != nullptr ? details : "");
}

// One pen handle; owns nothing and is copied freely.
struct Pen {
    using StringGetter = pen_library_err_t (*)(unsigned int, char**);

    // A text the getter reports success for but does not hand out is the empty text.
    std::string GetStringValue(StringGetter getter) const
    {
        char* text = nullptr;
        if (pen_library_err_t error = getter(handle, &text); error != PEN_LIBRARY_OK) {
            throw ExceptionWithDetails(error);
        }
        std::string value = text != nullptr ? text : "";
        if (text != nullptr) {
            PenLibraryFreeString(text);
        }
        return value;
    }

    void NotificationsPostingSetEnabled(bool enabled) const
    {
        if (pen_library_err_t error = PenLibraryPenNotificationsPostingSetEnabled(handle, enabled);
            error != PEN_LIBRARY_OK) {
            throw ExceptionWithDetails(error);
        }
    }

    void StreamingSetEnabled(bool enabled) const
    {
        if (pen_library_err_t error = PenLibraryPenStreamingSetEnabled(handle, enabled); error != PEN_LIBRARY_OK) {
            throw ExceptionWithDetails(error);
        }
    }

    static Exception ExceptionWithDetails(pen_library_err_t error)
    {
        return PenLibraryAPI::ExceptionWithDetails(error);
    }

    unsigned int handle = 0;
};

namespace detail {

// Keeps library threads away from a handler slot while it is written, and
// lets the manager wait out handler calls already under way before it ends.
// The lock covers taking a copy of a handler only, never its call, so
// handlers still run side by side on the library's threads.
class HandlerGate {
protected:
    template <typename Handler> Handler Enter(const Handler& slot)
    {
        std::lock_guard lock(mutex_);
        Handler handler = slot;
        if (handler) {
            ++running_;
        }
        return handler;
    }

    void Leave()
    {
        std::lock_guard lock(mutex_);
        if (--running_ == 0) {
            idle_.notify_all();
        }
    }

    template <typename Handler> void Store(Handler& slot, Handler handler)
    {
        std::lock_guard lock(mutex_);
        slot = std::move(handler);
    }

    // Empties the slots, in the order given, then waits until no handler
    // call that started before runs any more. Never call it from a handler.
    template <typename... Handlers> void ReleaseAndWait(Handlers&... slots)
    {
        std::unique_lock lock(mutex_);
        ((slots = nullptr), ...);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

    // Calls `handler` (a copy taken through Enter) and leaves the gate however it ends.
    template <typename Handler, typename... Args> void Call(const Handler& handler, Args&&... args)
    {
        struct Leaving {
            HandlerGate& gate;
            ~Leaving() { gate.Leave(); }
        } leaving { *this };
        handler(std::forward<Args>(args)...);
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    unsigned running_ = 0;
};

} // namespace detail

// A connected library pen manager with four replaceable event handlers. Its
// address is the context of the library's callbacks, so it never moves.
class PenManager : private detail::HandlerGate {
public:
    using PenHandler = std::function<void(Pen)>;
    using NotificationHandler = std::function<void(Pen, pen_notification_type_t, const std::vector<std::uint8_t>&)>;

    // The handlers are constructed (empty) before Connect registers this
    // manager with the library, since events may arrive from then on.
    explicit PenManager(const std::string& identity) { handle = Connect(identity); }

    ~PenManager()
    {
        ReleaseAndWait(onPenEvent4, onNotification, onPenEvent2, onPenAvailable);
        handle.Reset();
    }

    PenManager(const PenManager&) = delete;
    PenManager& operator=(const PenManager&) = delete;
    PenManager(PenManager&&) = delete;
    PenManager& operator=(PenManager&&) = delete;

    using ManagerHandle = Handle<unsigned int, &PenLibraryDestroyPenManager>;

    // Creates, names, initialises and subscribes a library manager; any
    // failure destroys what was created and throws.
    ManagerHandle Connect(const std::string& identity)
    {
        unsigned int manager = 0;
        if (pen_library_err_t error = PenLibraryCreatePenManager(&manager); error != PEN_LIBRARY_OK) {
            throw ExceptionWithDetails(error);
        }
        ManagerHandle created(manager);
        if (pen_library_err_t error = PenLibrarySetApplicationIdentity(manager, identity.c_str());
            error != PEN_LIBRARY_OK) {
            throw ExceptionWithDetails(error);
        }
        if (pen_library_err_t error = PenLibraryInitPenManager(manager); error != PEN_LIBRARY_OK) {
            throw ExceptionWithDetails(error);
        }
        if (pen_library_err_t error = PenLibrarySubscribeForEvents(
                manager, &OnPenAvailableEvent, &OnPenEvent2Event, &OnNotificationEvent, &OnPenEvent4Event, this);
            error != PEN_LIBRARY_OK) {
            throw ExceptionWithDetails(error);
        }
        return created;
    }

    // The pens present now, in the library's order.
    std::vector<Pen> GetPens() const
    {
        unsigned int* pens = nullptr;
        unsigned int count = 0;
        if (pen_library_err_t error = PenLibraryEnumeratePens(handle.handle, &pens, &count); error != PEN_LIBRARY_OK) {
            throw ExceptionWithDetails(error);
        }
        std::vector<Pen> result;
        if (pens != nullptr) {
            result.reserve(count);
            for (unsigned int i = 0; i < count; ++i) {
                result.push_back(Pen { pens[i] });
            }
            PenLibraryFreeArray(pens);
        }
        return result;
    }

    // Installs the handlers; a non-empty availability handler first sees
    // every pen already present, before the other three are installed. A
    // failure while doing so leaves with the other three not installed.
    void Subscribe(
        PenHandler penAvailable, PenHandler penEvent2, NotificationHandler notification, PenHandler penEvent4)
    {
        Store(onPenAvailable, penAvailable);
        if (penAvailable) {
            for (const Pen& pen : GetPens()) {
                penAvailable(pen);
            }
        }
        Store(onPenEvent2, std::move(penEvent2));
        Store(onNotification, std::move(notification));
        Store(onPenEvent4, std::move(penEvent4));
    }

    // One library notification: the bytes are copied, since the library's
    // buffer lives only as long as its callback.
    void OnNotified(unsigned int pen, pen_notification_type_t type, const char* data, unsigned int length)
    {
        NotificationHandler handler = Enter(onNotification);
        if (!handler) {
            return;
        }
        const std::vector<std::uint8_t> bytes
            = data != nullptr ? std::vector<std::uint8_t>(data, data + length) : std::vector<std::uint8_t>();
        Call(handler, Pen { pen }, type, bytes);
    }

    static Exception ExceptionWithDetails(pen_library_err_t error)
    {
        return PenLibraryAPI::ExceptionWithDetails(error);
    }

    ManagerHandle handle;
    PenHandler onPenAvailable;
    PenHandler onPenEvent2;
    NotificationHandler onNotification;
    PenHandler onPenEvent4;

private:
    void OnPenEvent(PenHandler PenManager::*slot, unsigned int pen)
    {
        PenHandler handler = Enter(this->*slot);
        if (handler) {
            Call(handler, Pen { pen });
        }
    }

    static void OnPenAvailableEvent(unsigned int pen, void* context)
    {
        static_cast<PenManager*>(context)->OnPenEvent(&PenManager::onPenAvailable, pen);
    }
    static void OnPenEvent2Event(unsigned int pen, void* context)
    {
        static_cast<PenManager*>(context)->OnPenEvent(&PenManager::onPenEvent2, pen);
    }
    static void OnPenEvent4Event(unsigned int pen, void* context)
    {
        static_cast<PenManager*>(context)->OnPenEvent(&PenManager::onPenEvent4, pen);
    }
    static void OnNotificationEvent(
        unsigned int pen, pen_notification_type_t type, const char* data, unsigned int length, void* context)
    {
        static_cast<PenManager*>(context)->OnNotified(pen, type, data, length);
    }
};

// A library value and its display name.
template <typename Enum> struct NamedValue {
    Enum value;
    const char* name;
};

// A pen property: its id, name and value-type code (1 on/off, 2 text, 3 number).
struct PropertyInfo {
    unsigned int value;
    const char* name;
    std::uint32_t kind;
};

namespace Errors {
inline constexpr NamedValue<pen_library_err_t> WrongArgument { 1, "Wrong argument" };
inline constexpr NamedValue<pen_library_err_t> Fail { 2, "General failure" };
inline constexpr NamedValue<pen_library_err_t> NotSupported { 3, "Not supported" };
inline constexpr NamedValue<pen_library_err_t> Timeout { 4, "Timed out" };
inline constexpr NamedValue<pen_library_err_t> ConnectionFailure { 5, "IPC failure" };
inline constexpr NamedValue<pen_library_err_t> TemporaryBlocked { 6, "Temporary blocked" };
inline constexpr NamedValue<pen_library_err_t> PenAccessDenied { 7, "Access denied" };
inline constexpr NamedValue<pen_library_err_t> PenObjectRefused { 8, "Request refused" };
inline constexpr NamedValue<pen_library_err_t> PenObjectNotFound { 9, "Object not found" };
} // namespace Errors

namespace PenTypes {
inline constexpr NamedValue<unsigned int> KelvoPen { 1, "Kelvo Pen" };
inline constexpr NamedValue<unsigned int> KelvoPenPro { 2, "Kelvo Pen Pro" };
inline constexpr NamedValue<unsigned int> KelvoPenEmulator { 3, "Kelvo Pen Emulator" };
} // namespace PenTypes

namespace ConnectionTypes {
inline constexpr NamedValue<unsigned int> USB { 0, "USB" };
inline constexpr NamedValue<unsigned int> Bluetooth { 1, "Bluetooth" };
} // namespace ConnectionTypes

namespace DataTypes {
inline constexpr NamedValue<unsigned int> Qdx1x { 0, "QDX 1.x" };
inline constexpr NamedValue<unsigned int> Qdx20 { 1, "QDX 2.0" };
inline constexpr NamedValue<unsigned int> Nkf2x { 2, "NKF 2.x" };
inline constexpr NamedValue<unsigned int> Binary { 4, "Binary" };
inline constexpr NamedValue<unsigned int> EncryptedNkf2x { 3, "Encrypted NKF 2.x" };
} // namespace DataTypes

namespace HIDModes {
inline constexpr NamedValue<unsigned int> Standard { 0, "Standard" };
inline constexpr NamedValue<unsigned int> VendorSpecific { 1, "VendorSpecific" };
inline constexpr NamedValue<unsigned int> Unknown { 1000, "Unknown" };
} // namespace HIDModes

namespace NotificationTypes {
inline constexpr NamedValue<pen_notification_type_t> Any { PEN_NOTIFICATION_TYPE_ANY, "Any" };
inline constexpr NamedValue<pen_notification_type_t> Json { PEN_NOTIFICATION_TYPE_JSON, "Json" };
inline constexpr NamedValue<pen_notification_type_t> Binary { PEN_NOTIFICATION_TYPE_BINARY, "Binary" };
inline constexpr NamedValue<pen_notification_type_t> All[] = { Any, Json, Binary };
inline constexpr NamedValue<pen_notification_type_t> Default = Json;
} // namespace NotificationTypes

// The entry naming a notification type; a value outside the table takes the default's name.
inline NamedValue<pen_notification_type_t> FindNotificationType(pen_notification_type_t type)
{
    for (const auto& entry : NotificationTypes::All) {
        if (entry.value == type) {
            return entry;
        }
    }
    return NotificationTypes::Default;
}

namespace Properties {
inline constexpr PropertyInfo Phone { 0, "Phone", 3 };
inline constexpr PropertyInfo Email { 1, "Email", 2 };
inline constexpr PropertyInfo ProductName { 2, "ProductName", 2 };
inline constexpr PropertyInfo WakeUpTime { 3, "WakeUpTime", 3 };
inline constexpr PropertyInfo LeftHand { 4, "LeftHand", 1 };
inline constexpr PropertyInfo Hardware { 6, "Hardware", 2 };
inline constexpr PropertyInfo ApplicationSoftware { 7, "ApplicationSoftware", 2 };
inline constexpr PropertyInfo ParameterSoftware { 8, "ParameterSoftware", 2 };
inline constexpr PropertyInfo CustomizationSoftware { 9, "CustomizationSoftware", 2 };
inline constexpr PropertyInfo EncryptionEnabled { 10, "EncryptionEnabled", 1 };
} // namespace Properties

} // namespace PenLibraryAPI
