/**
 * # NAME
 *
 * orvex-tovapi - the Orvex pen access library, libOrvexTOVAPI
 *
 * # SYNOPSIS
 *
 *     #include <orvex/OrvexTOVAPI.h>
 *
 *     cc -o app app.c $(pkg-config --cflags --libs orvex-tovapi)
 *
 *     find_package(OrvexTOVAPI 1 REQUIRED)                # CMake
 *     target_link_libraries(app PRIVATE Orvex::TOVAPI)
 *
 * # DESCRIPTION
 *
 * libOrvexTOVAPI is how an application reaches Orvex pens. It is a flat C
 * interface in two halves: the pen access functions (prefix PenLibrary) list
 * the connected pens, read their details, switch their notifications and
 * streaming, manage their password protection and deliver their events; the
 * pen emulator functions (prefix OrvexPenEmulator, see PEN EMULATOR below)
 * create emulated pens and drive them as if they were real. Both halves are
 * clients of the TOV pen service, which the Kelvo Core daemon orvexkelvod(8)
 * hosts on a Unix socket. The header can be used from C (C99 or later) and
 * from C++.
 *
 * Managers, pens and emulators are named by unsigned 32-bit handles. Every
 * call that can fail returns a code: 0 is success, any other value one of
 * the codes below, and the details of the failure are then available from
 * PenLibraryGetLastErrorDetails (or OrvexPenEmulatorGetLastErrorDetails).
 * A call that fails leaves its out-values untouched.
 *
 * # ORDER OF CALLS
 *
 * - PenLibraryCreatePenManager, then PenLibrarySetApplicationIdentity.
 * - PenLibraryInitPenManager: connects to the pen service.
 * - Optionally PenLibrarySubscribeForEvents, before listing, so that no pen
 *   that arrives in between is missed.
 * - PenLibraryEnumeratePens, then any calls on the pens it lists.
 * - PenLibraryDestroyPenManager last.
 *
 * # OWNERSHIP
 *
 * Text handed out through a char ** out-parameter belongs to the caller and
 * is given back with PenLibraryFreeString; a pen array with
 * PenLibraryFreeArray. Text returned directly (the ToString functions,
 * PenLibraryGetLastErrorDetails) stays the library's: never free it. Pen
 * handles are not owned: they stay usable after their array is freed, until
 * their manager is destroyed. The emulator half has its own rules (PEN
 * EMULATOR).
 *
 * # THE PEN SERVICE
 *
 * PenLibraryCreatePenManager and PenLibrarySetApplicationIdentity are local.
 * PenLibraryInitPenManager connects to the pen service, one connection per
 * manager, and fails with PEN_LIBRARY_ERR_CONNECTION_FAILURE (5, "IPC
 * failure") when it cannot, the details saying why ("cannot connect to
 * /var/run/orvex/tov.sock: No such file or directory": the daemon is not
 * running). Every other call on a manager or its pens needs that connection
 * and fails with 5 once it is lost. The free functions, the ToString
 * functions and PenLibraryGetLastErrorDetails are local and never fail.
 *
 * # PEN QUERIES AND THE REPLICA
 *
 * A manager keeps a replica of the present pens. PenLibraryInitPenManager
 * receives a snapshot of them with everything the queries return (ID,
 * serial, VID, PID, type, connection type, charging, firmware, name, radio
 * address, protection enabled and locked, hint), and the service keeps it
 * exact with its pen events, which the manager applies in the order the
 * service raised them, as they arrive, before any callback for them runs.
 * PenLibraryEnumeratePens and those queries answer from the replica without
 * asking the service; the calls that change something (posting, streaming)
 * and the password calls are requests to the service. What a query sees:
 *
 * - every event the manager received, so every event whose callback ran
 *   before the query (also when no callback was subscribed for it);
 * - every change made through this library in this process, by any manager
 *   or emulator, whose call returned before the query began: the first
 *   query after such a change waits for one round trip to the service;
 * - a change made by another process once its event has arrived: to wait
 *   for one, wait for its callback.
 *
 * A query on a pen that left answers as the service would: 2 when it is no
 * longer connected, 1 when it was forgotten.
 *
 * # ACCESS
 *
 * The pen service judges each connection by the credentials of the process
 * that makes it:
 *
 * - root may do everything;
 * - members of the system group orvex (the group's name is a setting of the
 *   daemon) may use both halves;
 * - a user with an active local login session, as systemd-logind reports it,
 *   may use the pen access half;
 * - anyone else is refused: PenLibraryInitPenManager fails with
 *   PEN_LIBRARY_ERR_PEN_ACCESS_DENIED (7, "Access denied"), and
 *   OrvexPenEmulatorCreate fails with details that say why.
 *
 * Emulated pens belong to the user who created them; the machine's pens
 * (root's) belong also to the user of the active local session. A pen's
 * controls, notifications and samples are for its owners and root: a
 * manager of anyone else receives none of its notifications or samples.
 *
 * # A RESTART OF THE SERVICE
 *
 * When the pen service goes away (an upgrade restarts the daemon), each
 * manager reports every pen it knew through its pen-unavailable callback and
 * connects again, 100 ms later and then waiting twice as long after each
 * failure, up to 5 s, until the service is back or the manager is destroyed.
 * Back, it subscribes again to the events and samples it was subscribed to,
 * switches posting on again for the pens that had it and are still present,
 * and reports each present pen through the pen-available callback with the
 * handle it had before. Calls made meanwhile fail with 5. An emulator
 * connects again at its first call after the service hung up, subscribes
 * again to its events if it was, and keeps its pen handles; its calls fail
 * with 3 while the service is away. A connection the library closed itself
 * (REPLY TIMEOUT, or an application too far behind, THREADS AND CALLBACKS)
 * is not opened again: its manager reports every pen it knew through its
 * pen-unavailable callback, as above, and its calls fail with 5 until it is
 * destroyed, their details ending in "; the connection was closed", which
 * those of a connection the service hung up never do (an emulator's calls,
 * which fail with 3, end alike). An application that goes on destroys it
 * and creates a new manager.
 *
 * # REPLY TIMEOUT
 *
 * A request that the pen service has not answered within
 * ORVEX_TOV_REPLY_TIMEOUT seconds (default 30) fails with "Timed out":
 * PEN_LIBRARY_ERR_TIMEOUT (4) in the pen access half,
 * OrvexPenEmulatorStatusTimeout (6) in the emulator half. The same bound
 * applies to connecting and to sending. It is a deadline, kept to a few
 * milliseconds however long the timeout: a signal that interrupts a wait
 * (EINTR, with or without SA_RESTART) never extends it.
 * The connection is closed then, so that no late reply is taken for
 * another's: the other calls in flight on it at that moment fail with the
 * same timeout code, and later calls on it fail with the IPC code (5, or 3
 * in the emulator half).
 *
 * # THREADS AND CALLBACKS
 *
 * Every function may be called from any thread; the details of the last
 * failure are kept per thread. The calls are synchronous requests: each
 * waits for the service's reply. Events arrive on a thread of the library,
 * one per manager (or emulator), which calls the callbacks one at a time, in
 * the order the service raised them. A callback may call the library, even
 * on its own manager, but while it runs the later events of that manager
 * wait: an application that leaves 65,536 events waiting is disconnected
 * (A RESTART OF THE SERVICE). Once PenLibraryDestroyPenManager (or
 * OrvexPenEmulatorRelease) has returned, no callback of that manager (or
 * emulator) runs, on any thread, except the one that made the call: the
 * call waits for one that is running. So a callback that destroys another
 * manager (or releases an emulator) waits for that one's running callback.
 * When that callback is itself waiting to end the caller's own manager or
 * emulator, directly or through others, neither wait could ever end: the
 * later call of the two fails instead (1, or 2 in the emulator half), ends
 * nothing, and its details say so; end that one after the callback
 * returned.
 *
 * # FORK
 *
 * A manager or emulator belongs to the process that initialised it. In a
 * child made by fork(), every call on one inherited from the parent fails
 * at once, with the IPC code (PEN_LIBRARY_ERR_CONNECTION_FAILURE, 5, or
 * OrvexPenEmulatorStatusConnectionFailure, 3) and details saying that the
 * connection belongs to the parent; the child never reads, writes or shuts
 * down the parent's connection, so the parent goes on unharmed, its
 * replies and callbacks included. Destroying or releasing it in the child
 * only closes the child's copy of the socket. A child that needs the pen
 * service creates and initialises its own. Requests are numbered per
 * connection and only the process that opened a connection sends on it, so
 * request numbers never collide between processes.
 */
#ifndef ORVEX_TOVAPI_H
#define ORVEX_TOVAPI_H

#include <stdbool.h>
#include <stddef.h>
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

/** # PEN ACCESS TYPES AND CODES */

/** The result of every pen access call that can fail: 0 is success, any other
 * value one of the codes below, printed by convention in decimal. */
typedef int32_t pen_library_err_t;

/** The codes of pen_library_err_t; PenLibraryErrorToString gives the text in
 * quotes. */
enum {
    PEN_LIBRARY_OK = 0, /**< "Success". */
    PEN_LIBRARY_ERR_WRONG_ARGUMENT = 1, /**< "Wrong argument": a null
                                             pointer, an unknown handle, a
                                             text too long, a call out of
                                             order. */
    PEN_LIBRARY_ERR_FAIL = 2, /**< "General failure", such as a
                                   call on a pen that is no
                                   longer connected. */
    PEN_LIBRARY_ERR_NOT_SUPPORTED = 3, /**< "Not supported". */
    PEN_LIBRARY_ERR_TIMEOUT = 4, /**< "Timed out": the service did
                                      not answer in time (REPLY
                                      TIMEOUT). */
    PEN_LIBRARY_ERR_CONNECTION_FAILURE = 5, /**< "IPC
                                                 failure": the pen service
                                                 cannot be reached, or the
                                                 connection to it is lost. */
    PEN_LIBRARY_ERR_TEMPORARY_BLOCKED = 6, /**< "Temporary blocked": too
                                                many wrong passwords in a
                                                row; try again later. */
    PEN_LIBRARY_ERR_PEN_ACCESS_DENIED = 7, /**< "Access denied": a wrong
                                                password, a locked pen, or a
                                                user the service refuses
                                                (ACCESS). */
    PEN_LIBRARY_ERR_PEN_OBJECT_REFUSED = 8, /**< "Request refused": the pen
                                                 refuses the request. */
    PEN_LIBRARY_ERR_PEN_OBJECT_NOT_FOUND = 9 /**< "Object not found". */
};

/** The kind of a notification's data. */
typedef enum pen_notification_type_t {
    PEN_NOTIFICATION_TYPE_ANY = 0, /**< Not used for a notification. */
    PEN_NOTIFICATION_TYPE_JSON = 1, /**< The data is one JSON text (not
                                         NUL-terminated). */
    PEN_NOTIFICATION_TYPE_BINARY = 2 /**< Any other bytes. */
} pen_notification_type_t;

/** Connection types, as PenLibraryGetConnectionType reports them. */
enum { PEN_CONNECTION_TYPE_USB = 0, PEN_CONNECTION_TYPE_BLUETOOTH = 1 };

/** A pen event: the pen's handle and the context given at subscription. The
 * first callback of PenLibrarySubscribeForEvents reports a pen that became
 * available (its first connection attached), the second one that became
 * unavailable (its last connection detached or it was forgotten), the third
 * a change while it stays available (connections, protection state). */
typedef void (*pen_library_pen_callback_t)(unsigned int pen, void* context);
/** A notification from a pen: its handle, the kind of data, the data
 * (length bytes, readable during the call only: copy what you keep) and the
 * context given at subscription. */
typedef void (*pen_library_notification_callback_t)(
    unsigned int pen, pen_notification_type_t type, const char* data, unsigned int length, void* context);

/** # PEN SAMPLES
 *
 * A streaming pen reports what its tip does as samples, in the pen's own
 * order. The fields are named after the reserved channels of W3C InkML where
 * one exists. The page is the sheet of paper the pen writes on: 210.00 mm by
 * 297.00 mm, so X runs from 0 to PEN_SAMPLE_PAGE_WIDTH and Y from 0 to
 * PEN_SAMPLE_PAGE_HEIGHT, in hundredths of a millimetre, the origin at the
 * page's top left corner, Y growing downwards. The emulator half sends
 * samples (OrvexPenEmulatorPenSendSamples) and the pen access half receives
 * them (PenLibrarySubscribeForSamples); both use this one type. */

/** The page's size in hundredths of a millimetre, and the largest pressure. */
enum {
    PEN_SAMPLE_PAGE_WIDTH = 21000,
    PEN_SAMPLE_PAGE_HEIGHT = 29700,
    PEN_SAMPLE_PRESSURE_MAX = 4095,
    PEN_SAMPLE_TILT_MAX = 90
};

/** The end of the pen that touches the page. */
typedef enum pen_sample_tool_t {
    PEN_SAMPLE_TOOL_PEN = 0, /**< The writing tip. */
    PEN_SAMPLE_TOOL_ERASER = 1 /**< The eraser end. */
} pen_sample_tool_t;

/** One sample: 40 bytes, no padding, the same on every architecture. */
typedef struct pen_sample_t {
    uint64_t T; /**< Time in microseconds on the pen's clock; never
                     goes backwards within a pen's stream. */
    uint64_t page; /**< The page the pen is on; a change is a new page. */
    int32_t X; /**< 0 to PEN_SAMPLE_PAGE_WIDTH, 0.01 mm. */
    int32_t Y; /**< 0 to PEN_SAMPLE_PAGE_HEIGHT, 0.01 mm. */
    uint16_t F; /**< Tip pressure, 0 to PEN_SAMPLE_PRESSURE_MAX. */
    int8_t OTx; /**< Tilt along X in degrees, -PEN_SAMPLE_TILT_MAX to
                     PEN_SAMPLE_TILT_MAX, positive towards +X. */
    int8_t OTy; /**< Tilt along Y in degrees, likewise. */
    uint8_t S; /**< Tip switch: 1 while the tip touches the page. */
    uint8_t B1; /**< First barrel button: 1 while pressed. */
    uint8_t B2; /**< Second barrel button: 1 while pressed. */
    uint8_t tool; /**< A pen_sample_tool_t. */
    uint8_t proximity; /**< 1 while the pen is in range of the page, 0 for
                            the sample that reports it leaving. */
    uint8_t reserved[7]; /**< Zero. */
} pen_sample_t;

/** A batch of samples of one streaming pen: the pen's handle, count samples
 * in the pen's order (readable during the call only: copy what you keep),
 * and how many motion samples of this pen were coalesced away for this
 * manager since its previous batch, because it did not read fast enough
 * (SLOW READERS under PenLibrarySubscribeForSamples); then the context given
 * at subscription. */
typedef void (*pen_library_samples_callback_t)(
    unsigned int pen, const pen_sample_t* samples, unsigned int count, unsigned int coalesced, void* context);

/** # PEN MANAGERS
 *
 * A manager is one connection to the pen service, through which an
 * application sees the connected pens. A process may have several.
 */

/** Creates a pen manager and stores its handle (never 0) in manager. Local:
 * nothing is connected yet.
 *
 * Fails with 1 when manager is null. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryCreatePenManager(unsigned int* manager);
/** Sets the name under which the manager introduces itself to the pen
 * service (at most 4096 bytes). Local; call it before
 * PenLibraryInitPenManager.
 *
 * Fails with 1 when identity is null or too long, the manager unknown or
 * already initialised. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibrarySetApplicationIdentity(unsigned int manager, const char* identity);
/** Connects the manager to the pen service; it is usable from then on. A
 * manager already initialised stays as it is (0).
 *
 * Fails with 5 when the service cannot be reached, 7 when it refuses the
 * user (ACCESS), 1 when the manager is unknown. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryInitPenManager(unsigned int manager);
/** Sets the manager's callbacks and starts its events; any callback may be
 * null, and a later call replaces all five values. penAvailable,
 * penUnavailable and penChanged are pen events (pen_library_pen_callback_t);
 * notification receives the notifications of the pens whose posting is on
 * (PenLibraryPenNotificationsPostingSetEnabled); context is passed to each.
 * The pens already present are not reported: list them with
 * PenLibraryEnumeratePens after subscribing. Callbacks run on the manager's
 * event thread (THREADS AND CALLBACKS).
 *
 * Fails with 1 when the manager is unknown or not initialised. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibrarySubscribeForEvents(unsigned int manager,
    pen_library_pen_callback_t penAvailable, pen_library_pen_callback_t penUnavailable,
    pen_library_notification_callback_t notification, pen_library_pen_callback_t penChanged, void* context);
/** Sets the manager's samples callback and starts (callback not null) or
 * stops (null) the samples of streaming pens reaching it; a later call
 * replaces both values. Each batch an emulated pen sends
 * (OrvexPenEmulatorPenSendSamples) reaches the callback as one call, the
 * batches of a pen in the order the pen sent them, on the manager's event
 * thread and in order with its other callbacks (THREADS AND CALLBACKS). A
 * pen streams while it is attached and its streaming is on
 * (PenLibraryPenStreamingSetEnabled). Handwriting is private: a manager
 * receives the samples only of the pens its user may use (ACCESS: root, the
 * pen's owner, and for the machine's pens the user of the active local
 * session); of other pens it receives nothing, and no error says so.
 *
 * SLOW READERS. A manager that does not take its events as fast as pens
 * stream never holds up the pens or other managers. While its samples wait,
 * the motion samples between two transitions are coalesced to the latest
 * one; a transition (proximity, tip switch, a button, the tool or the page
 * changing) is never dropped, and the callback's coalesced says how many
 * samples went. A manager that falls further behind than the service's
 * budgets allow is disconnected, like one that does not read its events.
 *
 * Fails with 1 when the manager is unknown or not initialised, 5 when the
 * connection is lost. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibrarySubscribeForSamples(
    unsigned int manager, pen_library_samples_callback_t callback, void* context);
/** Lists the pens present now (those with at least one connection attached):
 * stores a new array of count pen handles in pens. The array is never null
 * on success, even when count is 0; give it back with PenLibraryFreeArray.
 * A manager gives the same pen the same handle every time, and the handles
 * stay usable after the array is freed, until the manager is destroyed.
 *
 * Fails with 1 when a pointer is null or the manager unknown or not
 * initialised. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryEnumeratePens(
    unsigned int manager, unsigned int** pens, unsigned int* count);
/** Ends the manager and its connection. Its pen handles are void from then
 * on, and none of its callbacks runs after this returns, except the one
 * making the call; one running on another thread is waited for.
 *
 * Fails with 1 when the manager is unknown, and from a callback when the
 * callback of this manager that it would wait for waits itself for the
 * calling callback to end (THREADS AND CALLBACKS): then nothing is ended. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryDestroyPenManager(unsigned int manager);

/** # THE STYLUS MAPPING
 *
 * While a pen streams, the pen service's host shows it to the desktop as a
 * stylus (the machine's pens and those of the user of the active local
 * session). The mapping says how the page reaches that stylus; the session's
 * mapping manager hands in its user's. Added in version 1.2.
 */

/** How the page maps onto the stylus. Sizes are in hundredths of a
 * millimetre on the page (PEN SAMPLES); reserved bytes are zero. */
typedef struct pen_library_mapping_t {
    int32_t area_x; /**< The active area's left edge, 0 or more. */
    int32_t area_y; /**< Its top edge, 0 or more. */
    int32_t area_width; /**< More than 0; area_x + area_width at most
                             PEN_SAMPLE_PAGE_WIDTH. */
    int32_t area_height; /**< More than 0; area_y + area_height at most
                              PEN_SAMPLE_PAGE_HEIGHT. */
    uint16_t rotation; /**< Clockwise: 0, 90, 180 or 270 degrees. */
    uint8_t left_handed; /**< 1: another half turn, for the left hand. */
    uint8_t keep_aspect; /**< 1: the area shrinks about its centre to
                              aspect_width:aspect_height (the screen's). */
    uint32_t aspect_width; /**< The screen's aspect; 0 with keep_aspect 0. */
    uint32_t aspect_height;
    uint8_t pressure_curve[4]; /**< x1, y1, x2, y2, each 0 to 100: the control
                                    points of a cubic Bezier curve from (0,0)
                                    to (100,100), pressure in to out;
                                    0, 0, 100, 100 is linear. */
    uint16_t tip_threshold; /**< The pressure (0 to PEN_SAMPLE_PRESSURE_MAX)
                                 from which the tip counts as touching. */
    uint8_t reserved[6]; /**< Zero. */
} pen_library_mapping_t;

/** Hands the mapping of the person at the machine to the pen service, for
 * every stylus from the next sample on (copied: the caller keeps mapping);
 * null withdraws the mapping this manager gave, and the default (the whole
 * page, upright, linear pressure) applies again. The last mapping given
 * wins; it is withdrawn also when its manager is destroyed or its connection
 * ends. Only root and the user of the active local session may set one.
 *
 * Fails with 1 when the manager is unknown or not initialised or a value is
 * out of range, 7 when the user is not at the machine (ACCESS), 5 when the
 * connection is lost. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibrarySetMapping(unsigned int manager, const pen_library_mapping_t* mapping);

/** # PENS
 *
 * The calls on a pen take a handle from PenLibraryEnumeratePens or from a
 * callback. They fail with 1 when the handle is unknown (or its manager
 * destroyed) or an out-pointer is null, and with 2 when the pen is no
 * longer connected ("pen 'PEN-0001' is not connected"). Texts come back as
 * new NUL-terminated strings, to be given back with PenLibraryFreeString.
 */

/** Stores the pen's identifier, a new text, in id. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetID(unsigned int pen, char** id);
/** Stores the pen's serial, a new text, in serial. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetSerial(unsigned int pen, char** serial);
/** Stores the pen's firmware version, a new text, in version. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetFirmwareVersion(unsigned int pen, char** version);
/** Stores the pen's display name, a new text, in name. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetName(unsigned int pen, char** name);
/** Stores the pen's radio address, a new text of the form
 * "XX:XX:XX:XX:XX:XX", in address, whatever its connection. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryBluetoothGetAddressString(unsigned int pen, char** address);
/** Stores the pen's vendor identifier in vid. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetVid(unsigned int pen, unsigned int* vid);
/** Stores the pen's product identifier in pid. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetPid(unsigned int pen, unsigned int* pid);
/** Stores the pen's model in type; PenLibraryPenTypeToString names it. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetPenType(unsigned int pen, unsigned int* type);
/** Stores how the pen is connected in type: PEN_CONNECTION_TYPE_USB while it
 * is attached by USB, else PEN_CONNECTION_TYPE_BLUETOOTH;
 * PenLibraryPenConnectionTypeToString names it. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryGetConnectionType(unsigned int pen, unsigned int* type);
/** Stores in charging a non-zero value while the pen charges, else 0. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryIsPenCharging(unsigned int pen, unsigned int* charging);

/** # SWITCHES AND PROTECTION */

/** Switches the posting of the pen's notifications to this manager on or
 * off; they then reach the notification callback of
 * PenLibrarySubscribeForEvents. Posting goes off by itself when the pen's
 * last connection goes away. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenNotificationsPostingSetEnabled(unsigned int pen, bool enabled);
/** Switches the pen's streaming on or off. A locked pen refuses to switch
 * it on (7). */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenStreamingSetEnabled(unsigned int pen, bool enabled);

/** Stores in enabled whether the pen is protected by a password. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenProtectionIsEnabled(unsigned int pen, bool* enabled);
/** Stores in locked whether the protected pen is locked: it is locked each
 * time it is attached again after its last connection went away. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenProtectionIsLocked(unsigned int pen, bool* locked);
/** Stores the pen's password hint, a new text (empty when the pen is not
 * protected), in hint. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenProtectionGetPasswordHint(unsigned int pen, char** hint);
/** Protects an unprotected pen with a password (not empty) and a hint (may
 * be empty); the pen is then protected and unlocked. Passwords and hints are
 * at most 4096 bytes; the service keeps only a salted hash of the password.
 *
 * Fails with 1 when the pen is already protected or the password empty. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenProtectionSetPassword(
    unsigned int pen, const char* password, const char* hint);
/** Removes the pen's protection; password must be the pen's.
 *
 * Fails with 7 for a wrong password and, after 5 wrong passwords in a row,
 * with 6 for every password request during 30 seconds; a right password
 * resets the count. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenProtectionClearPassword(unsigned int pen, const char* password);
/** Unlocks the locked pen; password must be the pen's. Fails like
 * PenLibraryPenProtectionClearPassword. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenProtectionUnlock(unsigned int pen, const char* password);
/** Replaces the pen's password (oldPassword must be the pen's, newPassword
 * not empty) and its hint; the lock state stays. Fails like
 * PenLibraryPenProtectionClearPassword. */
ORVEX_TOVAPI_EXPORT pen_library_err_t PenLibraryPenProtectionChangePassword(
    unsigned int pen, const char* oldPassword, const char* newPassword, const char* hint);

/** # MEMORY, ERRORS AND NAMES
 *
 * Local calls that never fail.
 */

/** Gives back a text that the library handed out through a char ** (null is
 * allowed). */
ORVEX_TOVAPI_EXPORT void PenLibraryFreeString(char* text);
/** Gives back an array from PenLibraryEnumeratePens (null is allowed); the
 * pen handles in it stay usable. */
ORVEX_TOVAPI_EXPORT void PenLibraryFreeArray(unsigned int* pens);
/** The details of the last failing pen access call on this thread, such as
 * "cannot connect to /var/run/orvex/tov.sock: Connection refused", or null
 * when that call gave none. Every call that can fail clears them first, so
 * read them right after the failure. The text stays the library's, valid until the next
 * call on this thread. */
ORVEX_TOVAPI_EXPORT const char* PenLibraryGetLastErrorDetails(void);
/** The text of a code ("IPC failure" for 5), "Unknown error" for a value that
 * is not a code. The text stays the library's. */
ORVEX_TOVAPI_EXPORT const char* PenLibraryErrorToString(pen_library_err_t error);
/** The name of a pen model: 1 "Kelvo Pen", 2 "Kelvo Pen Pro", 3 "Kelvo Pen
 * Emulator", 4 "Kernel Stylus" (a stylus the kernel knows, such as a graphics
 * tablet), any other value "Unknown". The text stays the library's. */
ORVEX_TOVAPI_EXPORT const char* PenLibraryPenTypeToString(unsigned int type);
/** The name of a connection type: "USB", "Bluetooth", or "Unknown". The
 * text stays the library's. */
ORVEX_TOVAPI_EXPORT const char* PenLibraryPenConnectionTypeToString(unsigned int type);

/* ------------------------------------------------------------------------ */
/* Pen emulator                                                             */
/* ------------------------------------------------------------------------ */

/** # PEN EMULATOR
 *
 * The emulator half creates emulated pens, attaches and detaches them on a
 * simulated connection, reads and writes the objects stored on them, sets
 * their behaviour options and sends notifications as if they came from the
 * pen. The pen service keeps emulated pens across its restarts. To the pen
 * access half, an attached emulated pen is a pen like any other (pen type 3,
 * "Kelvo Pen Emulator").
 *
 * Order of calls: OrvexPenEmulatorCreate; optionally
 * OrvexPenEmulatorSetEventHandlers; pens from OrvexPenEmulatorCreatePen,
 * OrvexPenEmulatorGetPen or OrvexPenEmulatorGetPens, then their calls in any
 * order; OrvexPenEmulatorPenRelease for every pen reference;
 * OrvexPenEmulatorRelease last.
 *
 * Ownership: pen handles are reference counted. OrvexPenEmulatorCreatePen and
 * OrvexPenEmulatorGetPen hand out one reference, which the caller gives back
 * with OrvexPenEmulatorPenRelease; an OrvexPenEmulatorGetPens array holds one
 * reference per element until OrvexPenEmulatorPensFree, and
 * OrvexPenEmulatorPenRetain adds one. Texts and buffers handed out through
 * out-parameters belong to the caller and go back with OrvexPenEmulatorFree;
 * the arrays go back through their own free functions, each given the
 * address of the array pointer, which it sets to null. The details text stays
 * the library's.
 *
 * The service: OrvexPenEmulatorCreate connects (one connection per emulator)
 * and fails with OrvexPenEmulatorStatusConnectionFailure (3) when it cannot,
 * the details saying why; a user the service refuses (ACCESS) makes it fail
 * with details that say why. OrvexPenEmulatorRelease, the retain and release
 * of pen handles, the free functions and the details are local; every other
 * call is a request to the service and fails with 3 once the connection is
 * lost. Releasing an emulator ends its connection: its pen handles then fail
 * with OrvexPenEmulatorStatusInvalidHandle (1) until they are released.
 *
 * Calls on a pen fail with 1 when the handle is unknown or the pen was
 * forgotten ("pen 'PEN-0001' was forgotten"), with 2 for a null pointer or a
 * bad value, and with 4 for what the pen or the service refuses, the
 * details saying which.
 */

/** ## Types and statuses */

/** An emulator instance. */
typedef uint32_t OrvexPenEmulatorHandle;
/** A reference to an emulated pen. */
typedef uint32_t OrvexPenEmulatorPenHandle;

/** The result of every emulator call that can fail; the names in quotes are
 * those that stylosim(1) prints. */
typedef enum _OrvexPenEmulatorStatus {
    OrvexPenEmulatorStatusSuccess = 0, /**< Success. */
    OrvexPenEmulatorStatusInvalidHandle = 1, /**< "Invalid handle": an unknown,
                                                  released or forgotten
                                                  emulator or pen. */
    OrvexPenEmulatorStatusBadArgument = 2, /**< "Bad argument": a null
                                                pointer, a bad value, an
                                                existing serial, a missing
                                                object. */
    OrvexPenEmulatorStatusConnectionFailure = 3, /**< "Connection
                                                      failure": the pen service
                                                      cannot be reached, or the
                                                      connection is lost. */
    OrvexPenEmulatorStatusFailure = 4, /**< "General failure": refused
                                            by the pen or the service
                                            (a forbidden object access,
                                            NoReattach, ...). */
    OrvexPenEmulatorStatusNotSupported = 5, /**< "Not supported". */
    OrvexPenEmulatorStatusTimeout = 6 /**< "Timed out": the service
                                           did not answer in time
                                           (REPLY TIMEOUT). */
} _OrvexPenEmulatorStatus;

/** The simulated connections of an emulated pen. A pen is present to the pen
 * access half while at least one is attached. */
typedef enum _OrvexPenEmulatorPenConnectionType {
    OrvexPenEmulatorPenConnectionTypeUSB = 0, /**< USB; the pen charges. */
    OrvexPenEmulatorPenConnectionTypeBluetooth = 1 /**< Bluetooth. */
} _OrvexPenEmulatorPenConnectionType;

/** The permissions of an object stored on an emulated pen, all allowed when
 * the object is created. */
typedef enum _OrvexPenEmulatorPenObjectPermission {
    OrvexPenEmulatorPenObjectPermissionRead = 0, /**< Its content may be read. */
    OrvexPenEmulatorPenObjectPermissionWrite = 1, /**< It may be rewritten. */
    OrvexPenEmulatorPenObjectPermissionRemove = 2 /**< It may be deleted. */
} _OrvexPenEmulatorPenObjectPermission;

/** The behaviour options of an emulated pen, all off when it is created. */
typedef enum _OrvexPenEmulatorPenOption {
    OrvexPenEmulatorPenOptionSlowIO = 0, /**< Every object transfer
                                              takes 100 ms more. */
    OrvexPenEmulatorPenOptionVerySlowIO = 1, /**< 500 ms more. */
    OrvexPenEmulatorPenOptionUltraSlowIO = 2, /**< 2 s more; the slowest
                                                   option set wins. */
    OrvexPenEmulatorPenOptionNoReattach = 3, /**< A pen that has been
                                                  detached refuses to be
                                                  attached again. */
    OrvexPenEmulatorPenOptionFailFactoryReset = 4, /**< Stored for the factory
                                                        reset. */
    OrvexPenEmulatorPenOptionFailRebootPen = 5, /**< Stored for the reboot. */
    OrvexPenEmulatorPenOptionFailFirmwareUpload = 6, /**< Stored for the firmware
                                                          upload. */
    OrvexPenEmulatorPenOptionFailFirmwareInstall = 7, /**< Stored for the firmware
                                                           install. */
    OrvexPenEmulatorPenOptionFailFirmwareBootVerification = 8 /**< Stored for the firmware
                                                                   boot check. */
} _OrvexPenEmulatorPenOption;

/** One object stored on a pen: its NUL-terminated name, which belongs to the
 * array it came in, and its size in bytes. */
typedef struct OrvexPenEmulatorPenObjectInfo {
    char* name;
    uint32_t size;
} OrvexPenEmulatorPenObjectInfo;

/** A pen event of the emulator: the pen's serial (NUL-terminated, readable
 * during the call only) and the context given at registration. */
typedef void (*OrvexPenEmulatorPenEventCallback)(const char* serial, void* context);

/** The most bytes an object or a notification may hold (16 MiB). */
enum { OrvexPenEmulatorMaxDataSize = 16 * 1024 * 1024 };

/** Never a valid emulator or pen handle. */
ORVEX_TOVAPI_EXPORT extern const uint32_t OrvexPenEmulatorInvalidHandle;

/** ## Emulators */

/** Connects a new emulator to the pen service under the given name (at most
 * 4096 bytes) and stores its handle in emulator.
 *
 * Fails with 2 for a null pointer, 3 when the service cannot be reached, and
 * with details that say why when the service refuses the user (ACCESS). */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorCreate(const char* name, OrvexPenEmulatorHandle* emulator);
/** Ends the emulator and its connection. No handler of it runs after this
 * returns, except the one making the call; one running on another thread is
 * waited for. Its pen handles fail with 1 until they are released. Fails
 * with 1 for an unknown handle, and with 2 from a handler or callback when
 * the handler of this emulator that it would wait for waits itself for the
 * calling one to end (THREADS AND CALLBACKS): then nothing is ended. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorRelease(OrvexPenEmulatorHandle emulator);
/** Sets the emulator's handlers, replacing earlier ones: penCreated runs when
 * any emulator creates a pen, penForgotten when one is forgotten, each with
 * the pen's serial and context. Either may be null. Handlers run on the
 * emulator's event thread (THREADS AND CALLBACKS). */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorSetEventHandlers(OrvexPenEmulatorHandle emulator,
    OrvexPenEmulatorPenEventCallback penCreated, OrvexPenEmulatorPenEventCallback penForgotten, void* context);
/** Creates an emulated pen with a serial (not empty, not in use), a product
 * and a vendor identifier, and stores a reference to it in pen. The new pen
 * has no connection, no objects, no option set and no protection.
 *
 * Fails with 2 when the serial is empty or a pen with it exists ("a pen with
 * serial 'PEN-0001' already exists"). */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorCreatePen(
    OrvexPenEmulatorHandle emulator, const char* serial, uint16_t pid, uint16_t vid, OrvexPenEmulatorPenHandle* pen);
/** Stores a reference to the emulated pen with this serial in pen; fails
 * with 2 when there is none. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorGetPen(
    OrvexPenEmulatorHandle emulator, const char* serial, OrvexPenEmulatorPenHandle* pen);
/** Lists every emulated pen, attached or not: stores a new array of count
 * pen handles in pens, each holding a reference until
 * OrvexPenEmulatorPensFree; keep a pen longer with OrvexPenEmulatorPenRetain.
 * Free the array after every success, also when count is 0. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorGetPens(
    OrvexPenEmulatorHandle emulator, OrvexPenEmulatorPenHandle** pens, uint32_t* count);
/** Gives back an array from OrvexPenEmulatorGetPens and its references; pens
 * is the address of the array pointer, which is set to null. */
ORVEX_TOVAPI_EXPORT void OrvexPenEmulatorPensFree(OrvexPenEmulatorPenHandle** pens);

/** ## Emulated pens */

/** Adds a reference to the pen and returns its handle, or
 * OrvexPenEmulatorInvalidHandle for an unknown handle. Local. */
ORVEX_TOVAPI_EXPORT OrvexPenEmulatorPenHandle OrvexPenEmulatorPenRetain(OrvexPenEmulatorPenHandle pen);
/** Gives one reference back; the handle is void after its last one. Local;
 * fails with 1 for an unknown handle. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenRelease(OrvexPenEmulatorPenHandle pen);

/** Stores the pen's serial, a new text to give back with OrvexPenEmulatorFree,
 * in serial. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetSerial(OrvexPenEmulatorPenHandle pen, char** serial);
/** Stores the pen's product identifier in pid. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetPID(OrvexPenEmulatorPenHandle pen, uint16_t* pid);
/** Stores the pen's vendor identifier in vid. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetVID(OrvexPenEmulatorPenHandle pen, uint16_t* vid);
/** Stores a new array of the count connections attached now in connections;
 * give it back with OrvexPenEmulatorPenConnectionsFree after every success. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetConnections(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenConnectionType** connections, uint32_t* count);
/** Gives back an array from OrvexPenEmulatorPenGetConnections; connections is
 * the address of the array pointer, which is set to null. */
ORVEX_TOVAPI_EXPORT void OrvexPenEmulatorPenConnectionsFree(_OrvexPenEmulatorPenConnectionType** connections);
/** Attaches the pen on a connection. The first connection makes the pen
 * available to every pen manager, a second one changes it; attaching a
 * connection already attached does nothing. A protected pen attached again
 * after its last connection went away is locked. Fails with 4 under
 * OrvexPenEmulatorPenOptionNoReattach. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenAttach(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenConnectionType type);
/** Detaches the pen from a connection; the last one makes it unavailable.
 * Fails with 2 when that connection is not attached. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenDetach(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenConnectionType type);
/** Removes the pen and everything stored on it from the service; its serial
 * may be used again. Its handles then fail with 1, but still need their
 * release. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenForget(OrvexPenEmulatorPenHandle pen);

/** ## Objects
 *
 * A pen stores named objects of JSON or binary content, up to 16 MiB each.
 * A missing object fails with 2 ("no object 'x' on pen 'PEN-0001'"), an
 * access its permissions forbid with 4.
 */

/** Lists the pen's objects: stores a new array of count records in infos;
 * give it back with OrvexPenEmulatorPenObjectsInfoFree after every success. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectsInfo(
    OrvexPenEmulatorPenHandle pen, OrvexPenEmulatorPenObjectInfo** infos, uint32_t* count);
/** Gives back an array from OrvexPenEmulatorPenGetObjectsInfo with its names;
 * infos is the address of the array pointer, which is set to null. */
ORVEX_TOVAPI_EXPORT void OrvexPenEmulatorPenObjectsInfoFree(OrvexPenEmulatorPenObjectInfo** infos);
/** Stores the JSON object id as a new NUL-terminated text in json; give it
 * back with OrvexPenEmulatorFree. Fails with 2 for a binary object. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetJsonObject(
    OrvexPenEmulatorPenHandle pen, const char* id, char** json);
/** Stores JSON text as the object id, creating or rewriting it; text that
 * is not one JSON text fails with 2. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenPutJsonObject(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* json);
/** Stores the content of the object id, of any kind, as a new buffer of
 * size bytes in data; give it back with OrvexPenEmulatorFree. An empty
 * object gives size 0 and a null data. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetBinaryObject(
    OrvexPenEmulatorPenHandle pen, const char* id, char** data, uint32_t* size);
/** Stores size bytes from data (null when size is 0) as the binary object
 * id, creating or rewriting it. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenPutBinaryObject(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* data, uint32_t size);
/** Deletes the object id. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenDeleteObject(
    OrvexPenEmulatorPenHandle pen, const char* id);
/** Writes the content of the object id to the file at path. The file is
 * opened by the library in the calling process, with the caller's rights;
 * failing to write it fails with 4. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectWithPath(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* path);
/** Stores the content of the file at path, opened in the calling process
 * with the caller's rights, as the object id: a JSON object when it is one
 * JSON text, else a binary one. The file is read as cat(1) would read it, a
 * pipe included, but never beyond OrvexPenEmulatorMaxDataSize and one byte.
 * A file that cannot be read, or a bigger one, fails with 2 before anything
 * is sent. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenPutObjectWithPath(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* path);
/** Stores in allowed whether the object id grants the permission. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectPermission(
    OrvexPenEmulatorPenHandle pen, const char* id, _OrvexPenEmulatorPenObjectPermission permission, bool* allowed);
/** Grants or withdraws a permission of the object id; rewriting the object
 * keeps its permissions. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenSetObjectPermission(
    OrvexPenEmulatorPenHandle pen, const char* id, _OrvexPenEmulatorPenObjectPermission permission, bool allowed);

/** ## Options, notifications, memory and errors */

/** Stores in enabled whether the option is set on the pen. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenGetOption(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenOption option, bool* enabled);
/** Sets or clears an option of the pen. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenSetOption(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenOption option, bool enabled);
/** Sends size bytes from data (null when size is 0, at most 16 MiB) as a
 * notification from the attached pen. The managers that switched posting on
 * for it receive it, as PEN_NOTIFICATION_TYPE_JSON when the bytes are one
 * JSON text, else as PEN_NOTIFICATION_TYPE_BINARY. Fails with 4 when the pen
 * is not attached. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenSendNotification(
    OrvexPenEmulatorPenHandle pen, const char* data, uint32_t size);
/** Sends count samples (at most 4096; null when count is 0) as what the
 * pen's tip did, in order, to the managers that subscribed for samples and
 * may use the pen (PenLibrarySubscribeForSamples), as one batch. The pen
 * must be attached and streaming (PenLibraryPenStreamingSetEnabled); a
 * stream begins when both hold and ends when either stops, and within one
 * stream T never goes backwards, within a batch or against the last
 * sample accepted before it.
 *
 * A batch is taken whole or not at all. Fails with 4 when the pen is not
 * attached or not streaming, the details saying which; with 2 when a sample
 * is out of range (X or Y off the page, F over PEN_SAMPLE_PRESSURE_MAX, a
 * tilt beyond PEN_SAMPLE_TILT_MAX either way, S, B1, B2 or proximity other
 * than 0 or 1, an unknown tool, reserved bytes not zero, T going
 * backwards), the details naming the first bad sample's index and field
 * ("sample 3: X 21001 is off the page (0 to 21000)"), or when samples is
 * null or count over the limit. */
ORVEX_TOVAPI_EXPORT _OrvexPenEmulatorStatus OrvexPenEmulatorPenSendSamples(
    OrvexPenEmulatorPenHandle pen, const pen_sample_t* samples, size_t count);

/** Gives back a text or buffer that the emulator half handed out (null is
 * allowed). */
ORVEX_TOVAPI_EXPORT void OrvexPenEmulatorFree(void* pointer);
/** The details of the last failing emulator call on this thread, or null
 * when that call gave none; every call that can fail clears them first. The text stays the
 * library's, valid until the next call on this thread. */
ORVEX_TOVAPI_EXPORT const char* OrvexPenEmulatorGetLastErrorDetails(void);

/**
 * # ENVIRONMENT
 *
 * ORVEX_TOV_REPLY_TIMEOUT
 * : How many seconds a call waits for the pen service's reply (default 30):
 *   a positive decimal number, fractions allowed, at most 86400; any other
 *   value means the default.
 *
 * ORVEX_ROOT
 * : When set, the pen service's socket is looked for under this directory,
 *   as the daemon run with the same ORVEX_ROOT puts it: for tests and
 *   scratch runs.
 *
 * # FILES
 *
 * /var/run/orvex/tov.sock
 * : The pen service's socket.
 *
 * /Library/Frameworks/OrvexKelvoCore.framework/Libraries/libOrvexTOVAPI.so.1
 * : The library (package kelvo-core), where the platform's own programs
 *   find it.
 *
 * /usr/lib/x86_64-linux-gnu/libOrvexTOVAPI.so.1
 * : Its SONAME on the dynamic linker's path (package kelvo-core, with a
 *   symbols file for dpkg-shlibdeps): a client application needs no run
 *   path.
 *
 * /usr/include/orvex/OrvexTOVAPI.h, libOrvexTOVAPI.so, orvex-tovapi.pc, the OrvexTOVAPI CMake package
 * : For building against the library (package kelvo-core-dev).
 *
 * /usr/share/doc/kelvo-core-dev/examples/
 * : orvex-pen-monitor, an example client application: it lists the pens and
 *   prints their notifications until interrupted, and its Desktop Entry
 *   registers it for the "orvex-kelvo-core-client" URL scheme, which makes
 *   the daemon count it as an installed client application.
 *
 * # SEE ALSO
 *
 * orvexkelvod(8), tov_enumerate(1), tov_notifications(1), stylosim(1),
 * pkg-config(1)
 */

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_TOVAPI_H */
