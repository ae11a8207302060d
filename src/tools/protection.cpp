// tov_protection: lists the password protection state of the connected pens,
// shows a pen's password hint, and protects, unprotects, unlocks a pen or
// changes its password. Passwords go from the command line to the library
// and are never written anywhere.
#include <OrvexTOVAPI.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs one protection command per start. IsWellFormed checks the argument count against a table,
// and this has to come first because TakeArguments and RunOnPen index their arguments unchecked.
// Start then opens the library into a Session owned by main, whose destructor gives everything
// back whichever way the command ends. Enumerate prints the state of the listed pens, while
// RunOnPen finds one pen by serial, compares its state with what the command needs and only then
// calls the library. A failed library call generally becomes the exit status, next to the tool's
// own 1, 2 and -1.
const char* const Identity = "TOVProtectionTool";

// Shown where the library reports success but hands out no text.
const char* const UnknownText = "(none)";

void PrintUsage()
{
    std::printf("usage:  tov_protection enum\n"
                "        tov_protection get_hint pen_serial\n"
                "        tov_protection protect pen_serial password [hint]\n"
                "        tov_protection unprotect pen_serial password\n"
                "        tov_protection unlock pen_serial password\n"
                "        tov_protection change_password pen_serial old_password new_password [hint]\n");
}

// The counts leave out the program and the command itself, and both ends of the range are allowed.
struct CommandShape {
    const char* name;
    int minArguments;
    int maxArguments;
};

// A new name here also needs a branch in RunOnPen, whose last part treats whatever is left as
// change_password, and an entry in TakeArguments if it takes a password.
constexpr CommandShape Commands[] = {
    { "enum", 0, 0 },
    { "get_hint", 1, 1 },
    { "protect", 2, 3 },
    { "unprotect", 2, 2 },
    { "unlock", 2, 2 },
    { "change_password", 3, 4 },
};

bool IsWellFormed(int argc, char** argv)
{
    if (argc < 2) {
        return false;
    }
    // "protect SERIAL PASSWORD" has an argc of 4, which gives 2 arguments and fits the range 2 to
    // 3.
    const int arguments = argc - 2;
    for (const CommandShape& command : Commands) {
        if (std::strcmp(argv[1], command.name) == 0) {
            return arguments >= command.minArguments && arguments <= command.maxArguments;
        }
    }
    return false;
}

// The manager and the pen array, given back to the library on every way out.
struct Session {
    // 0 stands for no manager, and the destructor then has nothing to destroy.
    unsigned int manager = 0;
    unsigned int* pens = nullptr;
    unsigned int count = 0;

    Session() = default;
    // A copy would hold the same manager and array, and both destructors would give them back.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session()
    {
        // The pens go back while the manager they were listed from still exists.
        ReleasePens();
        if (manager != 0) {
            PenLibraryDestroyPenManager(manager);
        }
    }

    // Can be called repeatedly: the null pointer left behind makes the next call skip the free.
    // RunOnPen calls it early and the destructor calls it again.
    void ReleasePens()
    {
        if (pens != nullptr) {
            PenLibraryFreeArray(pens);
            pens = nullptr;
        }
        count = 0;
    }
};

// The order is fixed: create, name the application, then initialise. If one of the later two steps
// fails, the manager stays in the session for the destructor to destroy.
pen_library_err_t Start(Session& session)
{
    pen_library_err_t error = PenLibraryCreatePenManager(&session.manager);
    if (error != PEN_LIBRARY_OK) {
        std::printf("PenLibraryCreatePenManager failed: %d\n", error);
        // Makes sure the destructor does not destroy a handle from a failed creation.
        session.manager = 0;
        return error;
    }
    if ((error = PenLibrarySetApplicationIdentity(session.manager, Identity)) != PEN_LIBRARY_OK) {
        std::printf("PenLibrarySetApplicationIdentity failed: %d\n", error);
        return error;
    }
    if ((error = PenLibraryInitPenManager(session.manager)) != PEN_LIBRARY_OK) {
        std::printf("PenLibraryInitPenManager failed: %d\n", error);
        return error;
    }
    return PEN_LIBRARY_OK;
}

struct ProtectionState {
    bool enabled = false;
    bool locked = false;
};

// Asks whether the pen is protected and, only then, whether it is locked;
// a failing query writes its line naming the pen as `shownSerial`. Returns
// the result of the last query made.
pen_library_err_t QueryState(unsigned int pen, const char* shownSerial, ProtectionState& state)
{
    pen_library_err_t error = PenLibraryPenProtectionIsEnabled(pen, &state.enabled);
    if (error != PEN_LIBRARY_OK) {
        std::printf("PenLibraryPenProtectionIsEnabled(%s) failed: %d\n", shownSerial, error);
        return error;
    }
    // Reached whenever the first query succeeded, whatever it answered. PEN_LIBRARY_OK from this
    // function therefore means that both fields were filled.
    error = PenLibraryPenProtectionIsLocked(pen, &state.locked);
    if (error != PEN_LIBRARY_OK) {
        std::printf("PenLibraryPenProtectionIsLocked(%s) failed: %d\n", shownSerial, error);
    }
    return error;
}

int Enumerate(Session& session)
{
    if (pen_library_err_t error = PenLibraryEnumeratePens(session.manager, &session.pens, &session.count);
        error != PEN_LIBRARY_OK) {
        std::printf("PenLibraryEnumeratePens failed: %d\n", error);
        return error;
    }
    if (session.pens == nullptr || session.count == 0) {
        std::printf("No pens attached\n");
        return 2;
    }
    // Overwritten for each pen, so the exit status is that of the last pen in the list; a failure
    // on an earlier pen shows only in its printed line.
    pen_library_err_t last = PEN_LIBRARY_OK;
    for (unsigned int i = 0; i < session.count; ++i) {
        const unsigned int pen = session.pens[i];
        // Starts as null because the call's result is ignored: the pointer alone decides between
        // the serial and the placeholder.
        char* serial = nullptr;
        (void)PenLibraryGetSerial(pen, &serial);
        const char* shownSerial = serial != nullptr ? serial : UnknownText;

        ProtectionState state;
        last = QueryState(pen, shownSerial, state);
        // The lock counts only on a protected pen, so `enabled` is tested first.
        const char* stateText = !state.enabled ? "Unprotected"
            : state.locked                     ? "Protected, Locked"
                                               : "Protected, Unlocked";
        std::printf("%s: %s\n", shownSerial, stateText);
        // Freed only after the printing, since `shownSerial` may point at this very text.
        if (serial != nullptr) {
            PenLibraryFreeString(serial);
        }
    }
    return last;
}

// A serial that cannot be read counts as no match. Whatever text was handed out is freed in either
// case.
bool HasSerial(unsigned int pen, const std::string& wanted)
{
    char* serial = nullptr;
    const bool matches = PenLibraryGetSerial(pen, &serial) == PEN_LIBRARY_OK && serial != nullptr && wanted == serial;
    if (serial != nullptr) {
        PenLibraryFreeString(serial);
    }
    return matches;
}

// Runs one of the commands on the pen named by arguments[0].
int RunOnPen(Session& session, const std::string& command, const std::vector<std::string>& arguments)
{
    // Present for every command that gets here, as the table demands at least one argument for all
    // but enum.
    const std::string& serial = arguments[0];
    const char* const notFound = "Unable to find pen with serial '%s' or it does not support Protection\n";

    if (pen_library_err_t error = PenLibraryEnumeratePens(session.manager, &session.pens, &session.count);
        error != PEN_LIBRARY_OK) {
        std::printf("PenLibraryEnumeratePens failed: %d\n", error);
        // A failed listing does not return. Cleared fields make the loop below run zero times, so
        // the user also gets the not-found line and the status is 1.
        session.pens = nullptr;
        session.count = 0;
    }

    // The last pen with this serial that answers both queries is the target,
    // judged by its own answers.
    bool haveTarget = false;
    unsigned int target = 0;
    ProtectionState targetState;
    for (unsigned int i = 0; session.pens != nullptr && i < session.count; ++i) {
        const unsigned int pen = session.pens[i];
        if (!HasSerial(pen, serial)) {
            continue;
        }
        ProtectionState state;
        // A pen that fails a query is passed over, its error line already printed. `targetState`
        // is copied together with `target`, so the two always describe the same pen.
        if (QueryState(pen, serial.c_str(), state) == PEN_LIBRARY_OK) {
            haveTarget = true;
            target = pen;
            targetState = state;
        }
    }
    // `target` holds its own copy of the handle, so the array is no longer needed.
    session.ReleasePens();

    if (!haveTarget) {
        std::printf(notFound, serial.c_str());
        return 1;
    }

    pen_library_err_t error = PEN_LIBRARY_OK;
    if (command == "get_hint") {
        // Each command checks the state found above before it calls the library; a state that does
        // not fit ends with a message and status 1.
        if (!targetState.enabled) {
            std::printf("Pen '%s' is not protected\n", serial.c_str());
            return 1;
        }
        char* hint = nullptr;
        if ((error = PenLibraryPenProtectionGetPasswordHint(target, &hint)) != PEN_LIBRARY_OK) {
            std::printf("PenLibraryPenProtectionGetPasswordHint(%s) failed: %d\n", serial.c_str(), error);
            return error;
        }
        // A pen without a hint may hand out no text: that is the empty hint.
        std::printf("Password hint: %s\n", hint != nullptr ? hint : "");
        if (hint != nullptr) {
            PenLibraryFreeString(hint);
        }
        return 0;
    }
    if (command == "protect") {
        if (targetState.enabled) {
            std::printf("Pen '%s' is already protected\n", serial.c_str());
            return 1;
        }
        // The serial and the password take places 0 and 1, so a hint makes the size 3. Without one
        // the library gets an empty string, not null.
        const std::string hint = arguments.size() > 2 ? arguments[2] : "";
        if ((error = PenLibraryPenProtectionSetPassword(target, arguments[1].c_str(), hint.c_str()))
            != PEN_LIBRARY_OK) {
            std::printf("PenLibraryPenProtectionSetPassword(%s) failed: %d\n", serial.c_str(), error);
            return error;
        }
        std::printf("Pen '%s' protected\n", serial.c_str());
        return 0;
    }
    if (command == "unprotect") {
        if (!targetState.enabled) {
            std::printf("Pen '%s' is not protected\n", serial.c_str());
            return 1;
        }
        if ((error = PenLibraryPenProtectionClearPassword(target, arguments[1].c_str())) != PEN_LIBRARY_OK) {
            std::printf("PenLibraryPenProtectionClearPassword(%s) failed: %d\n", serial.c_str(), error);
            return error;
        }
        std::printf("Pen '%s' unprotected\n", serial.c_str());
        return 0;
    }
    if (command == "unlock") {
        // Only the lock matters here: a locked pen is a protected one.
        if (!targetState.locked) {
            std::printf("Pen '%s' is not locked\n", serial.c_str());
            return 1;
        }
        if ((error = PenLibraryPenProtectionUnlock(target, arguments[1].c_str())) != PEN_LIBRARY_OK) {
            std::printf("PenLibraryPenProtectionUnlock(%s) failed: %d\n", serial.c_str(), error);
            return error;
        }
        std::printf("Pen '%s' unlocked\n", serial.c_str());
        return 0;
    }
    // change_password
    if (!targetState.enabled) {
        std::printf("Pen '%s' is not protected\n", serial.c_str());
        return 1;
    }
    // One place further than for protect, because the old and the new password fill places 1 and
    // 2.
    const std::string hint = arguments.size() > 3 ? arguments[3] : "";
    if ((error
            = PenLibraryPenProtectionChangePassword(target, arguments[1].c_str(), arguments[2].c_str(), hint.c_str()))
        != PEN_LIBRARY_OK) {
        std::printf("PenLibraryPenProtectionChangePassword(%s) failed: %d\n", serial.c_str(), error);
        return error;
    }
    std::printf("Pen '%s' updated password\n", serial.c_str());
    return 0;
}

// The arguments after the command; the passwords among them are blanked in
// argv once copied, so they stop showing in the process list.
std::vector<std::string> TakeArguments(int argc, char** argv)
{
    const std::string command = argv[1];
    // 0 means that the command has no password: the loop below starts at 3 and then does not run.
    int lastPassword = 0; // index into argv
    if (command == "protect" || command == "unprotect" || command == "unlock") {
        lastPassword = 3;
    } else if (command == "change_password") {
        lastPassword = 4;
    }
    // Has to come before the blanking, which would otherwise leave empty passwords in the copy.
    std::vector<std::string> arguments(argv + 2, argv + argc);
    // argv[2] is the serial, so passwords start at 3: one for protect, two (3 and 4) for
    // change_password. The minimum counts in the table guarantee that these entries exist.
    for (int i = 3; i <= lastPassword; ++i) {
        std::memset(argv[i], 0, std::strlen(argv[i]));
    }
    return arguments;
}

} // namespace

int main(int argc, char** argv)
{
    setlinebuf(stdout);
    setlinebuf(stderr);

    if (!IsWellFormed(argc, argv)) {
        PrintUsage();
        return -1;
    }
    const std::string command = argv[1];
    const std::vector<std::string> arguments = TakeArguments(argc, argv);

    // Declared before Start so that its destructor also cleans up after a start that failed
    // halfway.
    Session session;
    if (pen_library_err_t error = Start(session); error != PEN_LIBRARY_OK) {
        return error;
    }
    if (command == "enum") {
        return Enumerate(session);
    }
    return RunOnPen(session, command, arguments);
}
