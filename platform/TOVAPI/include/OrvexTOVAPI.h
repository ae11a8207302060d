/*
 * libOrvexTOVAPI: the pen access library of the Orvex platform (PenLibrary*)
 * and its pen emulator half (OrvexPenEmulator*). A flat C interface; every
 * call is a client of the TOV service that the daemon hosts on a Unix socket.
 *
 * Texts and arrays the library hands out through out-parameters belong to
 * the caller and go back through the library's own free functions. Texts
 * returned directly stay the library's. Out-values are left untouched when a
 * call fails; the details of the last failure on the calling thread are
 * available from the GetLastErrorDetails functions (null when the last
 * failing call gave none).
 *
 * Which calls need the service is documented with each group below.
 */
#ifndef ORVEX_TOVAPI_H
#define ORVEX_TOVAPI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ORVEX_TOVAPI_EXPORT __attribute__((visibility("default")))
#else
#define ORVEX_TOVAPI_EXPORT
#endif

/* ------------------------------------------------------------------------ */
/* Pen access                                                               */
/* ------------------------------------------------------------------------ */

/* 0 is success; any other value one of the codes below. */
typedef int32_t pen_library_err_t;

enum {
    PEN_LIBRARY_OK = 0,
    PEN_LIBRARY_ERR_WRONG_ARGUMENT = 1,
    PEN_LIBRARY_ERR_FAIL = 2,
    PEN_LIBRARY_ERR_NOT_SUPPORTED = 3,
    PEN_LIBRARY_ERR_TIMEOUT = 4,
    PEN_LIBRARY_ERR_CONNECTION_FAILURE = 5, /* the service cannot be reached */
    PEN_LIBRARY_ERR_TEMPORARY_BLOCKED = 6,
    PEN_LIBRARY_ERR_PEN_ACCESS_DENIED = 7,
    PEN_LIBRARY_ERR_PEN_OBJECT_REFUSED = 8,
    PEN_LIBRARY_ERR_PEN_OBJECT_NOT_FOUND = 9
};

typedef enum pen_notification_type_t {
    PEN_NOTIFICATION_TYPE_ANY = 0,
    PEN_NOTIFICATION_TYPE_JSON = 1,
    PEN_NOTIFICATION_TYPE_BINARY = 2
} pen_notification_type_t;

enum { PEN_CONNECTION_TYPE_USB = 0, PEN_CONNECTION_TYPE_BLUETOOTH = 1 };

/* A pen event: the pen handle and the context given at subscription. The
 * first callback of PenLibrarySubscribeForEvents reports a pen that became
 * available (its first connection attached), the second one that became
 * unavailable (its last connection detached or it was forgotten), the third
 * a change while it stays available (connections, protection state). */
typedef void (*pen_library_pen_callback_t)(unsigned int pen, void* context);
/* A notification: `data` (`length` bytes) is readable during the call only. */
typedef void (*pen_library_notification_callback_t)(unsigned int pen, pen_notification_type_t type,
                                                     const char* data, unsigned int length, void* context);

/*
 * Service use: PenLibraryCreatePenManager and PenLibrarySetApplicationIdentity
 * are local (the identity must be set before initialising).
 * PenLibraryInitPenManager connects to the TOV service (one connection per
 * manager) and fails with PEN_LIBRARY_ERR_CONNECTION_FAILURE (5) when it
 * cannot, the details saying why ("cannot connect to <socket>: <reason>").
 * Calls that change something (posting, streaming, the password calls) are
 * requests to the service. The free functions, the ToString functions and
 * PenLibraryGetLastErrorDetails are local. Every call on the manager or its
 * pens fails with 5 once the connection is lost, and with
 * PEN_LIBRARY_ERR_TIMEOUT (4) when the service does not answer within the
 * reply timeout: ORVEX_TOV_REPLY_TIMEOUT in seconds (a positive number, at
 * most 86400), else 30; the connection is closed then, and later calls fail
 * with 5.
 *
 * Pen queries come from a replica. PenLibraryInitPenManager receives a
 * snapshot of the present pens with everything the queries return, and the
 * service keeps it exact with its pen events, which the manager applies in the
 * order the service raised them, as they arrive. PenLibraryEnumeratePens and
 * the queries (ID, serial, VID, PID, type, connection type, charging,
 * firmware, name, radio address, protection enabled and locked, hint) answer
 * from it without asking the service. What a query sees:
 *   - every event the manager received, and so every event whose callback
 *     ran before the call (also when no callback was subscribed for it);
 *   - every change made through this library in this process, by any manager
 *     or emulator, whose call returned before the query began: the first
 *     query after such a change waits for one round trip to the service;
 *   - a change made by another process once its event has arrived; to wait
 *     for one, wait for its callback.
 *
 * Pens: a manager's pen handle stays the same for the same pen, and stays
 * usable after its array is freed, until the manager is destroyed. Calls on
 * a pen that is no longer connected fail with PEN_LIBRARY_ERR_FAIL, on a
 * pen that was forgotten with PEN_LIBRARY_ERR_WRONG_ARGUMENT.
 * Callbacks run on a thread of the manager's connection, one at a time, in
 * the order the service raised them; they may call the library. After
 * PenLibraryDestroyPenManager returns no callback of that manager runs (except
 * the one that called it).
 */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryCreatePenManager(unsigned int* manager);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibrarySetApplicationIdentity(unsigned int manager, const char* identity);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryInitPenManager(unsigned int manager);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibrarySubscribeForEvents(unsigned int manager,
                                                                   pen_library_pen_callback_t penAvailable,
                                                                   pen_library_pen_callback_t penUnavailable,
                                                                   pen_library_notification_callback_t notification,
                                                                   pen_library_pen_callback_t penChanged,
                                                                   void* context);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryEnumeratePens(unsigned int manager, unsigned int** pens,
                                                              unsigned int* count);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryDestroyPenManager(unsigned int manager);

ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetID(unsigned int pen, char** id);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetSerial(unsigned int pen, char** serial);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetFirmwareVersion(unsigned int pen, char** version);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetName(unsigned int pen, char** name);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryBluetoothGetAddressString(unsigned int pen, char** address);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetVid(unsigned int pen, unsigned int* vid);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetPid(unsigned int pen, unsigned int* pid);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetPenType(unsigned int pen, unsigned int* type);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetConnectionType(unsigned int pen, unsigned int* type);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryIsPenCharging(unsigned int pen, unsigned int* charging);

ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenNotificationsPostingSetEnabled(unsigned int pen, bool enabled);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenStreamingSetEnabled(unsigned int pen, bool enabled);

ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenProtectionIsEnabled(unsigned int pen, bool* enabled);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenProtectionIsLocked(unsigned int pen, bool* locked);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenProtectionGetPasswordHint(unsigned int pen, char** hint);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenProtectionSetPassword(unsigned int pen, const char* password,
                                                                         const char* hint);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenProtectionClearPassword(unsigned int pen, const char* password);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenProtectionUnlock(unsigned int pen, const char* password);
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenProtectionChangePassword(unsigned int pen,
                                                                            const char* oldPassword,
                                                                            const char* newPassword,
                                                                            const char* hint);

ORVEX_TOVAPI_EXPORT void PenLibraryFreeString(char* text);
ORVEX_TOVAPI_EXPORT void PenLibraryFreeArray(unsigned int* pens);
ORVEX_TOVAPI_EXPORT const char* PenLibraryGetLastErrorDetails(void);
ORVEX_TOVAPI_EXPORT const char* PenLibraryErrorToString(pen_library_err_t error);
ORVEX_TOVAPI_EXPORT const char* PenLibraryPenTypeToString(unsigned int type);
ORVEX_TOVAPI_EXPORT const char* PenLibraryPenConnectionTypeToString(unsigned int type);

/* ------------------------------------------------------------------------ */
/* Pen emulator                                                             */
/* ------------------------------------------------------------------------ */

typedef uint32_t OrvexPenEmulatorHandle;
typedef uint32_t OrvexPenEmulatorPenHandle;

typedef enum _OrvexPenEmulatorStatus {
    OrvexPenEmulatorStatusSuccess = 0,
    OrvexPenEmulatorStatusInvalidHandle = 1,
    OrvexPenEmulatorStatusBadArgument = 2,
    OrvexPenEmulatorStatusConnectionFailure = 3, /* the service cannot be reached */
    OrvexPenEmulatorStatusFailure = 4,
    OrvexPenEmulatorStatusNotSupported = 5,
    OrvexPenEmulatorStatusTimeout = 6
} _OrvexPenEmulatorStatus;

typedef enum _OrvexPenEmulatorPenConnectionType {
    OrvexPenEmulatorPenConnectionTypeUSB = 0,
    OrvexPenEmulatorPenConnectionTypeBluetooth = 1
} _OrvexPenEmulatorPenConnectionType;

typedef enum _OrvexPenEmulatorPenObjectPermission {
    OrvexPenEmulatorPenObjectPermissionRead = 0,
    OrvexPenEmulatorPenObjectPermissionWrite = 1,
    OrvexPenEmulatorPenObjectPermissionRemove = 2
} _OrvexPenEmulatorPenObjectPermission;

typedef enum _OrvexPenEmulatorPenOption {
    OrvexPenEmulatorPenOptionSlowIO = 0,
    OrvexPenEmulatorPenOptionVerySlowIO = 1,
    OrvexPenEmulatorPenOptionUltraSlowIO = 2,
    OrvexPenEmulatorPenOptionNoReattach = 3,
    OrvexPenEmulatorPenOptionFailFactoryReset = 4,
    OrvexPenEmulatorPenOptionFailRebootPen = 5,
    OrvexPenEmulatorPenOptionFailFirmwareUpload = 6,
    OrvexPenEmulatorPenOptionFailFirmwareInstall = 7,
    OrvexPenEmulatorPenOptionFailFirmwareBootVerification = 8
} _OrvexPenEmulatorPenOption;

/* One object stored on a pen; `name` belongs to the array it came in. */
typedef struct OrvexPenEmulatorPenObjectInfo {
    char* name;
    uint32_t size;
} OrvexPenEmulatorPenObjectInfo;

/* Pen events: the pen's serial and the context given at registration. */
typedef void (*OrvexPenEmulatorPenEventCallback)(const char* serial, void* context);

/* The most bytes an object or a notification may hold. */
enum { OrvexPenEmulatorMaxDataSize = 16 * 1024 * 1024 };

/* Never a valid emulator or pen handle. */
ORVEX_TOVAPI_EXPORT extern const uint32_t OrvexPenEmulatorInvalidHandle;

/*
 * Service use: OrvexPenEmulatorCreate connects to the TOV service (one
 * connection per emulator) and fails with OrvexPenEmulatorStatusConnectionFailure
 * (3) when it cannot, the details saying why. OrvexPenEmulatorRelease, the
 * retain and release of pen handles, the free functions and the details are
 * local; every other call is a request to the service (3 once the connection
 * is lost, OrvexPenEmulatorStatusTimeout (6) when the service does not answer
 * within the reply timeout described above, after which the connection is
 * closed). A file named for OrvexPenEmulatorPenPutObjectWithPath is read as
 * `cat` would read it, up to one byte over OrvexPenEmulatorMaxDataSize; a
 * bigger one fails with OrvexPenEmulatorStatusBadArgument before anything is
 * sent.
 *
 * Pen handles are reference counted: Create/GetPen hand out one reference,
 * a GetPens array holds one per element until OrvexPenEmulatorPensFree.
 * Releasing an emulator ends its connection; its pen handles then fail with
 * OrvexPenEmulatorStatusInvalidHandle until released. Handlers run on a
 * thread of the emulator's connection; none runs after Release returns.
 */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorCreate(const char* name, OrvexPenEmulatorHandle* emulator);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorRelease(OrvexPenEmulatorHandle emulator);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorSetEventHandlers(OrvexPenEmulatorHandle emulator,
                                                                             OrvexPenEmulatorPenEventCallback penCreated,
                                                                             OrvexPenEmulatorPenEventCallback penForgotten,
                                                                             void* context);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorCreatePen(OrvexPenEmulatorHandle emulator,
                                                                      const char* serial, uint16_t pid, uint16_t vid,
                                                                      OrvexPenEmulatorPenHandle* pen);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorGetPen(OrvexPenEmulatorHandle emulator,
                                                                   const char* serial,
                                                                   OrvexPenEmulatorPenHandle* pen);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorGetPens(OrvexPenEmulatorHandle emulator,
                                                                    OrvexPenEmulatorPenHandle** pens, uint32_t* count);
ORVEX_TOVAPI_EXPORT void OrvexPenEmulatorPensFree(OrvexPenEmulatorPenHandle** pens);

ORVEX_TOVAPI_EXPORT OrvexPenEmulatorPenHandle OrvexPenEmulatorPenRetain(OrvexPenEmulatorPenHandle pen);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenRelease(OrvexPenEmulatorPenHandle pen);

ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetSerial(OrvexPenEmulatorPenHandle pen, char** serial);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetPID(OrvexPenEmulatorPenHandle pen, uint16_t* pid);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetVID(OrvexPenEmulatorPenHandle pen, uint16_t* vid);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetConnections(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenConnectionType** connections, uint32_t* count);
ORVEX_TOVAPI_EXPORT void OrvexPenEmulatorPenConnectionsFree(_OrvexPenEmulatorPenConnectionType** connections);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenAttach(OrvexPenEmulatorPenHandle pen,
                                                                      _OrvexPenEmulatorPenConnectionType type);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenDetach(OrvexPenEmulatorPenHandle pen,
                                                                      _OrvexPenEmulatorPenConnectionType type);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenForget(OrvexPenEmulatorPenHandle pen);

ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectsInfo(OrvexPenEmulatorPenHandle pen,
                                                                              OrvexPenEmulatorPenObjectInfo** infos,
                                                                              uint32_t* count);
ORVEX_TOVAPI_EXPORT void OrvexPenEmulatorPenObjectsInfoFree(OrvexPenEmulatorPenObjectInfo** infos);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetJsonObject(OrvexPenEmulatorPenHandle pen,
                                                                             const char* id, char** json);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenPutJsonObject(OrvexPenEmulatorPenHandle pen,
                                                                             const char* id, const char* json);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetBinaryObject(OrvexPenEmulatorPenHandle pen,
                                                                               const char* id, char** data,
                                                                               uint32_t* size);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenPutBinaryObject(OrvexPenEmulatorPenHandle pen,
                                                                               const char* id, const char* data,
                                                                               uint32_t size);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenDeleteObject(OrvexPenEmulatorPenHandle pen,
                                                                            const char* id);
/* The file is opened by the library in the calling process, with the caller's rights. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectWithPath(OrvexPenEmulatorPenHandle pen,
                                                                                 const char* id, const char* path);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenPutObjectWithPath(OrvexPenEmulatorPenHandle pen,
                                                                                 const char* id, const char* path);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectPermission(
    OrvexPenEmulatorPenHandle pen, const char* id, _OrvexPenEmulatorPenObjectPermission permission, bool* allowed);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenSetObjectPermission(
    OrvexPenEmulatorPenHandle pen, const char* id, _OrvexPenEmulatorPenObjectPermission permission, bool allowed);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetOption(OrvexPenEmulatorPenHandle pen,
                                                                         _OrvexPenEmulatorPenOption option,
                                                                         bool* enabled);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenSetOption(OrvexPenEmulatorPenHandle pen,
                                                                         _OrvexPenEmulatorPenOption option,
                                                                         bool enabled);
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenSendNotification(OrvexPenEmulatorPenHandle pen,
                                                                                const char* data, uint32_t size);

ORVEX_TOVAPI_EXPORT void OrvexPenEmulatorFree(void* pointer);
ORVEX_TOVAPI_EXPORT const char* OrvexPenEmulatorGetLastErrorDetails(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_TOVAPI_H */
