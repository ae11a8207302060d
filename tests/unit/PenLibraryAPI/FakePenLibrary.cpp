/*
 * Answers the library's C functions out of one global State that a test fills in beforehand and
 * reads afterwards. A function that can be made to fail first records its call as text, then looks
 * up its result by its own name, and writes its output parameters or keeps the callbacks only on
 * success. Strings and arrays are allocated here with new[] and come back through the matching
 * free function, so paired counters reveal a leak. The mutex covers only the list of calls, so
 * another field must not be changed while a different thread may be using it.
 */
#include "FakePenLibrary.h"

#include <cstring>
#include <string>

namespace FakePenLibrary {
namespace {

State state;
std::mutex callsMutex;

// Callers record before they look up their result, so a call that is set to fail still appears in
// the list.
void Record(const std::string& call)
{
    std::lock_guard lock(callsMutex);
    state.calls.push_back(call);
}

pen_library_err_t ResultOf(const std::string& function)
{
    // Looked up with find because operator[] would insert an entry, which would change the map
    // during what is meant to be a read.
    auto found = state.results.find(function);
    return found == state.results.end() ? PEN_LIBRARY_OK : found->second;
}

char* HandOut(const std::string& text)
{
    // One extra char holds the terminating null: "PEN-0005" takes 9 bytes. The copy belongs to the
    // caller until PenLibraryFreeString deletes it.
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    ++state.stringsHandedOut;
    return copy;
}

} // namespace

State& Get() { return state; }

// Replaces the whole state without taking the mutex, so no other thread may be inside the fake.
// This also drops the stored callbacks and the onDestroy hook.
void Reset() { state = State {}; }

std::mutex& CallsMutex() { return callsMutex; }

} // namespace FakePenLibrary

using FakePenLibrary::State;

extern "C" {

pen_library_err_t PenLibraryGetSerial(unsigned int pen, char** text)
{
    FakePenLibrary::Record("GetSerial:" + std::to_string(pen));
    if (pen_library_err_t error = FakePenLibrary::ResultOf("PenLibraryGetSerial"); error != PEN_LIBRARY_OK) {
        return error;
    }
    // A pen without an entry still succeeds but yields a null text, and stringsHandedOut stays as
    // it was.
    auto found = FakePenLibrary::state.serials.find(pen);
    *text = found == FakePenLibrary::state.serials.end() ? nullptr : FakePenLibrary::HandOut(found->second);
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibraryCreatePenManager(unsigned int* manager)
{
    FakePenLibrary::Record("Create");
    if (pen_library_err_t error = FakePenLibrary::ResultOf("PenLibraryCreatePenManager"); error != PEN_LIBRARY_OK) {
        return error;
    }
    *manager = FakePenLibrary::state.nextManager;
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibrarySetApplicationIdentity(unsigned int, const char* identity)
{
    FakePenLibrary::Record(std::string("SetIdentity:") + identity);
    return FakePenLibrary::ResultOf("PenLibrarySetApplicationIdentity");
}

pen_library_err_t PenLibraryInitPenManager(unsigned int)
{
    FakePenLibrary::Record("Init");
    return FakePenLibrary::ResultOf("PenLibraryInitPenManager");
}

pen_library_err_t PenLibrarySubscribeForEvents(unsigned int, pen_library_pen_callback_t penAvailable,
    pen_library_pen_callback_t penUnavailable, pen_library_notification_callback_t notification,
    pen_library_pen_callback_t penChanged, void* context)
{
    FakePenLibrary::Record("Subscribe");
    if (pen_library_err_t error = FakePenLibrary::ResultOf("PenLibrarySubscribeForEvents"); error != PEN_LIBRARY_OK) {
        return error;
    }
    // Reached only on success, so after a failed subscription the callbacks and context keep their
    // former values.
    State& s = FakePenLibrary::state;
    s.penAvailable = penAvailable;
    s.penEvent2 = penUnavailable;
    s.notification = notification;
    s.penEvent4 = penChanged;
    s.context = context;
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibraryEnumeratePens(unsigned int, unsigned int** pens, unsigned int* count)
{
    FakePenLibrary::Record("Enumerate");
    if (pen_library_err_t error = FakePenLibrary::ResultOf("PenLibraryEnumeratePens"); error != PEN_LIBRARY_OK) {
        return error;
    }
    State& s = FakePenLibrary::state;
    *count = static_cast<unsigned int>(s.pens.size());
    // Returns before the counter below, because no array exists that the caller could give back.
    if (s.pens.empty() && s.nullArrayWhenEmpty) {
        *pens = nullptr;
        return PEN_LIBRARY_OK;
    }
    *pens = new unsigned int[s.pens.size() + 1]; // never a zero-size allocation
    for (size_t i = 0; i < s.pens.size(); ++i) {
        (*pens)[i] = s.pens[i];
    }
    ++s.arraysHandedOut;
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibraryDestroyPenManager(unsigned int manager)
{
    // The hook runs outside callsMutex, so it may call back into the fake without deadlocking on
    // Record. The "Destroy" entry appears only once the hook has returned.
    if (FakePenLibrary::state.onDestroy) {
        FakePenLibrary::state.onDestroy();
    }
    FakePenLibrary::Record("Destroy:" + std::to_string(manager));
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibraryPenNotificationsPostingSetEnabled(unsigned int pen, bool enabled)
{
    FakePenLibrary::Record("Posting:" + std::to_string(pen) + (enabled ? ":on" : ":off"));
    return FakePenLibrary::ResultOf("PenLibraryPenNotificationsPostingSetEnabled");
}

pen_library_err_t PenLibraryPenStreamingSetEnabled(unsigned int pen, bool enabled)
{
    FakePenLibrary::Record("Streaming:" + std::to_string(pen) + (enabled ? ":on" : ":off"));
    return FakePenLibrary::ResultOf("PenLibraryPenStreamingSetEnabled");
}

void PenLibraryFreeString(char* text)
{
    // Counts a null pointer too, although deleting null does nothing. The counters therefore match
    // only if the caller skips the free for a null text.
    ++FakePenLibrary::state.stringsFreed;
    delete[] text;
}

void PenLibraryFreeArray(unsigned int* pens)
{
    ++FakePenLibrary::state.arraysFreed;
    delete[] pens;
}

const char* PenLibraryGetLastErrorDetails(void)
{
    // Bound by reference so that c_str() points into the stored string, not a local copy. The
    // pointer lasts until the details are changed or the state is reset.
    const auto& details = FakePenLibrary::state.details;
    return details ? details->c_str() : nullptr;
}

const char* PenLibraryErrorToString(pen_library_err_t error)
{
    switch (error) {
    case PEN_LIBRARY_ERR_WRONG_ARGUMENT:
        return "Wrong argument";
    case PEN_LIBRARY_ERR_CONNECTION_FAILURE:
        return "IPC failure";
    case PEN_LIBRARY_ERR_PEN_ACCESS_DENIED:
        return "Access denied";
    case PEN_LIBRARY_ERR_PEN_OBJECT_NOT_FOUND:
        return "Object not found";
    // Codes without a case of their own, such as PEN_LIBRARY_ERR_TIMEOUT, get this text.
    default:
        return "General failure";
    }
}

} // extern "C"
