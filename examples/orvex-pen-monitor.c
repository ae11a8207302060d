/*
 * orvex-pen-monitor: a client application of the Orvex pen platform. It lists
 * the pens that are connected, then prints the pens that arrive and leave and
 * every notification they send, until it is interrupted (SIGINT or SIGTERM).
 *
 * Build it with pkg-config or with CMake (see README); the manual of the calls
 * is orvex-tovapi(3). Its Desktop Entry, orvex-pen-monitor.desktop, registers
 * it for the "orvex-kelvo-core-client" URL scheme, which is what makes the
 * Kelvo Core daemon count it as an installed client application.
 */
#define _POSIX_C_SOURCE 200809L

#include <orvex/OrvexTOVAPI.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Calls on a pen that has left fail, so the monitor keeps each pen's serial
 * from when it was present; a manager gives the same pen the same handle. */
struct known_pen {
    unsigned int handle;
    char* serial;
    struct known_pen* next;
};
static struct known_pen* known_pens;
static pthread_mutex_t known_pens_lock = PTHREAD_MUTEX_INITIALIZER;

static pen_library_err_t report(const char* function, pen_library_err_t error)
{
    const char* details = PenLibraryGetLastErrorDetails();
    fprintf(stderr, "%s failed: %d, %s%s%s\n", function, (int)error, PenLibraryErrorToString(error),
        details != NULL ? ": " : "", details != NULL ? details : "");
    return error;
}

/* The pen's serial, asked once while it is present; "?" when it cannot be had. */
static const char* serial_of(unsigned int pen)
{
    const char* serial = "?";
    struct known_pen* entry;
    pthread_mutex_lock(&known_pens_lock);
    for (entry = known_pens; entry != NULL && entry->handle != pen; entry = entry->next) { }
    if (entry == NULL) {
        char* text = NULL;
        pen_library_err_t error = PenLibraryGetSerial(pen, &text);
        if (error != PEN_LIBRARY_OK) {
            report("PenLibraryGetSerial", error);
        } else if ((entry = malloc(sizeof *entry)) != NULL) {
            entry->handle = pen;
            entry->serial = text; /* ours until PenLibraryFreeString */
            entry->next = known_pens;
            known_pens = entry;
        } else {
            PenLibraryFreeString(text);
        }
    }
    if (entry != NULL)
        serial = entry->serial;
    pthread_mutex_unlock(&known_pens_lock);
    return serial;
}

/* A present pen: its notifications switched on, then one line about it
 * (once it is printed, what the pen sends is printed too). */
static void describe(const char* what, unsigned int pen)
{
    const char* serial = serial_of(pen);
    char* name = NULL;
    unsigned int type = 0, connection = 0;
    pen_library_err_t error;

    if ((error = PenLibraryPenNotificationsPostingSetEnabled(pen, true)) != PEN_LIBRARY_OK)
        report("PenLibraryPenNotificationsPostingSetEnabled", error);
    if ((error = PenLibraryGetName(pen, &name)) != PEN_LIBRARY_OK) {
        report("PenLibraryGetName", error);
    } else if ((error = PenLibraryGetPenType(pen, &type)) != PEN_LIBRARY_OK) {
        report("PenLibraryGetPenType", error);
    } else if ((error = PenLibraryGetConnectionType(pen, &connection)) != PEN_LIBRARY_OK) {
        report("PenLibraryGetConnectionType", error);
    } else {
        printf("%s %s: %s, %s, %s\n", what, serial, name, PenLibraryPenTypeToString(type),
            PenLibraryPenConnectionTypeToString(connection));
    }
    PenLibraryFreeString(name); /* null is fine */
}

/* The callbacks run on a thread of the library, one at a time. */
static void on_pen_arrived(unsigned int pen, void* context)
{
    (void)context;
    describe("arrived", pen);
}

static void on_pen_left(unsigned int pen, void* context)
{
    (void)context;
    printf("left %s\n", serial_of(pen));
}

static void on_notification(
    unsigned int pen, pen_notification_type_t type, const char* data, unsigned int length, void* context)
{
    const char* serial = serial_of(pen);
    unsigned int i;
    (void)context;
    /* The data is readable during this call only; one locked line, so that
     * lines of other threads never run into it. */
    flockfile(stdout);
    if (type == PEN_NOTIFICATION_TYPE_JSON) {
        printf("notification from %s (JSON): %.*s\n", serial, (int)length, data);
    } else {
        printf("notification from %s (binary, %u bytes):", serial, length);
        for (i = 0; i < length; ++i)
            printf(" %02x", (unsigned char)data[i]);
        printf("\n");
    }
    funlockfile(stdout);
}

int main(int argc, char** argv)
{
    unsigned int manager = 0, count = 0, i;
    unsigned int* pens = NULL;
    pen_library_err_t error;
    sigset_t stop;
    int signal_number = 0;

    /* The desktop passes the orvex-kelvo-core-client URL it opens; the monitor
     * has nothing to do with it. */
    if (argc > 2) {
        fprintf(stderr, "usage: %s [orvex-kelvo-core-client:URL]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* Blocked before the library starts its threads, which inherit the mask:
     * the signals then wait for sigwait below. */
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    /* Create, set the identity, initialise (this connects to the pen
     * service), subscribe, then list: no pen is missed in between. */
    if ((error = PenLibraryCreatePenManager(&manager)) != PEN_LIBRARY_OK)
        return report("PenLibraryCreatePenManager", error);
    if ((error = PenLibrarySetApplicationIdentity(manager, "OrvexPenMonitor")) != PEN_LIBRARY_OK) {
        report("PenLibrarySetApplicationIdentity", error);
        goto end;
    }
    if ((error = PenLibraryInitPenManager(manager)) != PEN_LIBRARY_OK) {
        report("PenLibraryInitPenManager", error);
        goto end;
    }
    error = PenLibrarySubscribeForEvents(manager, on_pen_arrived, on_pen_left, on_notification, NULL, NULL);
    if (error != PEN_LIBRARY_OK) {
        report("PenLibrarySubscribeForEvents", error);
        goto end;
    }
    if ((error = PenLibraryEnumeratePens(manager, &pens, &count)) != PEN_LIBRARY_OK) {
        report("PenLibraryEnumeratePens", error);
        goto end;
    }
    for (i = 0; i < count; ++i)
        describe("pen", pens[i]);
    PenLibraryFreeArray(pens); /* the handles stay valid */
    printf("%u pen%s connected; watching until interrupted\n", count, count == 1 ? "" : "s");

    sigwait(&stop, &signal_number);

end:
    /* Last: no callback runs once it has returned. */
    PenLibraryDestroyPenManager(manager);
    while (known_pens != NULL) {
        struct known_pen* next = known_pens->next;
        PenLibraryFreeString(known_pens->serial);
        free(known_pens);
        known_pens = next;
    }
    return error;
}
