// The emulator half of libOrvexTOVAPI against the real service: pens and
// their references, events, objects, permissions, options.
#include "PenWorld.h"

#include <gmock/gmock.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace PenWorld;
using testing::HasSubstr;

namespace {

// Drives the C interface for emulated pens as a client would: a test sets up an Emulator, creates
// pens through it, passes their handles to the library and compares status codes, out values and
// error details. LastDetails is read directly after the call under examination, before another
// library call can come between. Preparation steps use ASSERT, so a test stops where later steps
// would have nothing to work on. Out variables often start with a value the call must either
// overwrite or leave alone, which tells a written result from an untouched one.
class AnEmulator : public HostedService {
protected:
    std::string LastDetails() { return Details(OrvexPenEmulatorGetLastErrorDetails()); }
};

// Follows the reference count of A-1 through creation, lookup, listing and release, and ends by
// proving that the handle dies with the last reference.
TEST_F(AnEmulator, CreatesFindsAndListsPensWithArraysThatCarryReferences)
{
    Emulator emulator;
    // The numbers are pid and vid in that order; the list further down reads them back as "A-1 1
    // 2".
    const auto first = emulator.CreatePen("A-1", 1, 2);
    emulator.CreatePen("B-2", 3, 4);

    OrvexPenEmulatorPenHandle found = OrvexPenEmulatorInvalidHandle;
    ASSERT_EQ(OrvexPenEmulatorGetPen(emulator.handle, "A-1", &found), 0);
    EXPECT_EQ(found, first); // one handle per pen, one more reference on it

    OrvexPenEmulatorPenHandle* pens = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(OrvexPenEmulatorGetPens(emulator.handle, &pens, &count), 0);
    ASSERT_EQ(count, 2u);
    std::vector<OrvexPenEmulatorPenHandle> kept;
    // The array owns a reference on each pen and gives it back when freed, so handles that must
    // outlive it need one of their own. A-1 has 2 references before the listing, 3 with the array,
    // 4 after this retain, 3 after the array is freed and 2 after the release in the loop below.
    for (uint32_t i = 0; i < count; ++i)
        kept.push_back(OrvexPenEmulatorPenRetain(pens[i]));
    // Takes the address of the pointer, so that it can also reset the caller's variable to null.
    OrvexPenEmulatorPensFree(&pens);
    EXPECT_EQ(pens, nullptr);

    std::vector<std::string> listed;
    for (auto pen : kept) {
        char* serial = nullptr;
        uint16_t pid = 0, vid = 0;
        ASSERT_EQ(OrvexPenEmulatorPenGetSerial(pen, &serial), 0);
        ASSERT_EQ(OrvexPenEmulatorPenGetPID(pen, &pid), 0);
        ASSERT_EQ(OrvexPenEmulatorPenGetVID(pen, &vid), 0);
        listed.push_back(std::string(serial) + " " + std::to_string(pid) + " " + std::to_string(vid));
        // The serial was handed over to the caller. It is copied into the string above first,
        // because the buffer is gone after this call.
        OrvexPenEmulatorFree(serial);
        EXPECT_EQ(OrvexPenEmulatorPenRelease(pen), 0);
    }
    // The order counts in this comparison as well as the contents.
    EXPECT_EQ(listed, (std::vector<std::string> { "A-1 1 2", "B-2 3 4" }));

    // Two references were taken on A-1 (create, get); after two releases the handle is gone.
    EXPECT_EQ(OrvexPenEmulatorPenRelease(first), 0);
    EXPECT_EQ(OrvexPenEmulatorPenRelease(first), 0);
    // A marker that is only compared and never dereferenced. If it is unchanged after the call,
    // the failure did not touch the out value.
    char* serial = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(OrvexPenEmulatorPenGetSerial(first, &serial), OrvexPenEmulatorStatusInvalidHandle);
    EXPECT_EQ(serial, reinterpret_cast<char*>(0x1));
    // Retain returns a handle and not a status, so a dead handle is reported through the invalid
    // handle value.
    EXPECT_EQ(OrvexPenEmulatorPenRetain(first), OrvexPenEmulatorInvalidHandle);
}

// The pen handle outlives its emulator here: only the number leaves the inner scope, while the
// emulator ends with it.
TEST_F(AnEmulator, VoidsItsPenHandlesWhenReleased)
{
    OrvexPenEmulatorPenHandle pen = OrvexPenEmulatorInvalidHandle;
    {
        Emulator emulator;
        pen = emulator.CreatePen("ORPHAN");
    }
    char* serial = nullptr;
    EXPECT_EQ(OrvexPenEmulatorPenGetSerial(pen, &serial), OrvexPenEmulatorStatusInvalidHandle);
    // The text names the handle number and gives the reason, which differs from the text for a
    // handle that never existed.
    EXPECT_EQ(LastDetails(), "the emulator of pen handle " + std::to_string(pen) + " was released");
    // The caller's reference can still be given back after the emulator has gone, so cleanup may
    // release the two in either order.
    EXPECT_EQ(OrvexPenEmulatorPenRelease(pen), 0);
    EXPECT_EQ(OrvexPenEmulatorRelease(12345), OrvexPenEmulatorStatusInvalidHandle);
}

TEST_F(AnEmulator, GivesEmptyArraysThatAreStillFreed)
{
    Emulator emulator;
    OrvexPenEmulatorPenHandle* pens = nullptr;
    // Starts at 9 so that the 0 expected below must have been written by the call.
    uint32_t count = 9;
    ASSERT_EQ(OrvexPenEmulatorGetPens(emulator.handle, &pens, &count), 0);
    EXPECT_EQ(count, 0u);
    // An empty list is still a real array, so callers can free it without looking at the count
    // first.
    EXPECT_NE(pens, nullptr);
    OrvexPenEmulatorPensFree(&pens);

    // A pen that was neither attached nor given an object has empty lists of both kinds.
    const auto pen = emulator.CreatePen("EMPTY");
    _OrvexPenEmulatorPenConnectionType* connections = nullptr;
    ASSERT_EQ(OrvexPenEmulatorPenGetConnections(pen, &connections, &count), 0);
    EXPECT_EQ(count, 0u);
    OrvexPenEmulatorPenConnectionsFree(&connections);
    EXPECT_EQ(connections, nullptr);

    OrvexPenEmulatorPenObjectInfo* infos = nullptr;
    ASSERT_EQ(OrvexPenEmulatorPenGetObjectsInfo(pen, &infos, &count), 0);
    EXPECT_EQ(count, 0u);
    OrvexPenEmulatorPenObjectsInfoFree(&infos);
    EXPECT_EQ(infos, nullptr);
}

// Each row is a call that must fail. As none of them changes anything, one emulator and one pen
// serve the whole table.
TEST_F(AnEmulator, RejectsWhatItCannotDoWithDetailsThatNameIt)
{
    Emulator emulator;
    const auto pen = emulator.CreatePen("ABC");
    // Shared by the rows that ask for a pen handle; it must still hold 4711 after all of them have
    // failed.
    OrvexPenEmulatorPenHandle out = 4711;

    struct Row {
        const char* what;
        // Stored as a function so that the call is made in the loop, directly before its details
        // are read, and not while the table is built.
        std::function<_OrvexPenEmulatorStatus()> call;
        _OrvexPenEmulatorStatus status;
        std::string details;
    };
    const Row rows[] = {
        { "duplicate serial", [&] { return OrvexPenEmulatorCreatePen(emulator.handle, "ABC", 1, 1, &out); },
            OrvexPenEmulatorStatusBadArgument, "a pen with serial 'ABC' already exists" },
        { "empty serial", [&] { return OrvexPenEmulatorCreatePen(emulator.handle, "", 1, 1, &out); },
            OrvexPenEmulatorStatusBadArgument, "a pen serial must not be empty" },
        { "unknown serial", [&] { return OrvexPenEmulatorGetPen(emulator.handle, "XYZ", &out); },
            OrvexPenEmulatorStatusBadArgument, "no pen with serial 'XYZ'" },
        { "unknown emulator", [&] { return OrvexPenEmulatorGetPen(777, "ABC", &out); },
            OrvexPenEmulatorStatusInvalidHandle, "no pen emulator with handle 777" },
        { "detach unattached", [&] { return OrvexPenEmulatorPenDetach(pen, OrvexPenEmulatorPenConnectionTypeUSB); },
            OrvexPenEmulatorStatusBadArgument, "pen 'ABC' is not attached by USB" },
        { "unknown connection",
            [&] { return OrvexPenEmulatorPenAttach(pen, static_cast<_OrvexPenEmulatorPenConnectionType>(5)); },
            OrvexPenEmulatorStatusBadArgument, "unknown connection type 5" },
        { "not JSON", [&] { return OrvexPenEmulatorPenPutJsonObject(pen, "settings", "{broken"); },
            OrvexPenEmulatorStatusBadArgument, "the text for object 'settings' is not JSON" },
        { "missing object",
            [&] {
                // Needs no free, since the call is expected to fail and hand out nothing.
                char* json = nullptr;
                return OrvexPenEmulatorPenGetJsonObject(pen, "nothing", &json);
            },
            OrvexPenEmulatorStatusBadArgument, "no object 'nothing' on pen 'ABC'" },
        { "unknown option",
            [&] { return OrvexPenEmulatorPenSetOption(pen, static_cast<_OrvexPenEmulatorPenOption>(9), true); },
            OrvexPenEmulatorStatusBadArgument, "unknown pen option 9" },
        { "notify unattached", [&] { return OrvexPenEmulatorPenSendNotification(pen, "{}", 2); },
            OrvexPenEmulatorStatusFailure, "pen 'ABC' is not attached" },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.call(), row.status) << row.what;
        // The whole text is compared, so a change of wording in the library has to be repeated in
        // the table.
        EXPECT_EQ(LastDetails(), row.details) << row.what;
    }
    EXPECT_EQ(out, 4711u);
}

// Events reach emulators that did not create the pen, provided they have handlers. The manager
// shows the same departure from the pen access side.
TEST_F(AnEmulator, TellsEveryEmulatorWithHandlersAboutCreatedAndForgottenPens)
{
    // The argument false gives an emulator without handlers, the counterpart to the other two.
    Emulator creator, watcher, silent(false);
    Manager manager;
    const auto pen = creator.CreatePen("EPHEMERAL");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    // Lets the manager see the pen arrive before it is forgotten, so that the second event awaited
    // below is its departure.
    manager.events.WaitFor(1);
    ASSERT_EQ(OrvexPenEmulatorPenForget(pen), 0);

    const std::vector<std::string> expected { "created EPHEMERAL", "forgotten EPHEMERAL" };
    // Events arrive asynchronously, so both are awaited before the comparison.
    EXPECT_EQ(creator.events.WaitFor(2), expected);
    EXPECT_EQ(watcher.events.WaitFor(2), expected);
    EXPECT_TRUE(silent.events.Now().empty());
    // The manager saw it leave.
    EXPECT_EQ(manager.events.WaitFor(2).size(), 2u);
    EXPECT_TRUE(manager.Pens().empty());

    // Gone from every list; the handle fails clearly.
    OrvexPenEmulatorPenHandle* pens = nullptr;
    // Starts at 1 because 0 is the expected result.
    uint32_t count = 1;
    ASSERT_EQ(OrvexPenEmulatorGetPens(watcher.handle, &pens, &count), 0);
    EXPECT_EQ(count, 0u);
    OrvexPenEmulatorPensFree(&pens);
    // The test still holds a reference here, but forgetting removes the pen itself, so the
    // reference no longer helps.
    EXPECT_EQ(
        OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), OrvexPenEmulatorStatusInvalidHandle);
    EXPECT_EQ(LastDetails(), "pen 'EPHEMERAL' was forgotten");
    // Its serial is free again.
    const auto again = creator.CreatePen("EPHEMERAL");
    // While the first pen existed, a second one with this serial would have been refused as a
    // duplicate.
    EXPECT_NE(again, OrvexPenEmulatorInvalidHandle);
}

// Objects remember whether they were stored as JSON or as binary, and reading one back as the
// wrong kind is an error.
TEST_F(AnEmulator, StoresJsonAndBinaryObjects)
{
    Emulator emulator;
    const auto pen = emulator.CreatePen("OBJ");
    ASSERT_EQ(OrvexPenEmulatorPenPutJsonObject(pen, "settings", "{\"hand\": \"left\"}"), 0);
    // The length is given explicitly, because a string built from the literal alone would end at
    // the zero byte after the first character.
    const std::string bytes("\x01\x00\x02", 3);
    ASSERT_EQ(OrvexPenEmulatorPenPutBinaryObject(pen, "blob", bytes.data(), 3), 0);
    // Null is accepted as data when the size is 0.
    ASSERT_EQ(OrvexPenEmulatorPenPutBinaryObject(pen, "empty", nullptr, 0), 0);

    char* json = nullptr;
    ASSERT_EQ(OrvexPenEmulatorPenGetJsonObject(pen, "settings", &json), 0);
    // The text comes back character for character, including the space after the colon, and is
    // terminated by a zero.
    EXPECT_STREQ(json, "{\"hand\": \"left\"}");
    OrvexPenEmulatorFree(json);

    char* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(OrvexPenEmulatorPenGetBinaryObject(pen, "blob", &data, &size), 0);
    EXPECT_EQ(std::string(data, size), bytes);
    OrvexPenEmulatorFree(data);
    // The previous buffer has just been freed. The marker shows that an empty object really sets
    // the pointer to null, unlike the empty lists, which give a pointer to free.
    data = reinterpret_cast<char*>(0x1);
    ASSERT_EQ(OrvexPenEmulatorPenGetBinaryObject(pen, "empty", &data, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data, nullptr);

    json = nullptr;
    // The blob is not converted or handed out as text; the call fails and leaves the pointer at
    // null.
    EXPECT_EQ(OrvexPenEmulatorPenGetJsonObject(pen, "blob", &json), OrvexPenEmulatorStatusBadArgument);
    EXPECT_EQ(LastDetails(), "object 'blob' is not JSON");
    EXPECT_EQ(json, nullptr);

    OrvexPenEmulatorPenObjectInfo* infos = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(OrvexPenEmulatorPenGetObjectsInfo(pen, &infos, &count), 0);
    std::vector<std::string> listed;
    for (uint32_t i = 0; i < count; ++i)
        listed.push_back(std::string(infos[i].name) + " " + std::to_string(infos[i].size));
    OrvexPenEmulatorPenObjectsInfoFree(&infos);
    // Names come in alphabetical order although settings was stored first. The sizes count bytes:
    // 3 for the blob with its embedded zero and 16 for the settings text.
    EXPECT_EQ(listed, (std::vector<std::string> { "blob 3", "empty 0", "settings 16" }));

    ASSERT_EQ(OrvexPenEmulatorPenDeleteObject(pen, "blob"), 0);
    // Deleting is not idempotent: the second attempt is an error that names the object.
    EXPECT_EQ(OrvexPenEmulatorPenDeleteObject(pen, "blob"), OrvexPenEmulatorStatusBadArgument);
    EXPECT_EQ(LastDetails(), "no object 'blob' on pen 'OBJ'");
}

TEST_F(AnEmulator, MovesFilesInTheCallingProcess)
{
    Emulator emulator;
    const auto pen = emulator.CreatePen("FILES");
    const auto in = sandbox_.Root() / "in.json";
    const auto out = sandbox_.Root() / "out.json";
    // The trailing newline matters: it must be in the output file too, which shows that the
    // content is stored as it is and not formatted anew.
    sandbox_.WriteFile(in, "{\"a\": [1, 2]}\n");
    ASSERT_EQ(OrvexPenEmulatorPenPutObjectWithPath(pen, "doc", in.c_str()), 0) << LastDetails();
    ASSERT_EQ(OrvexPenEmulatorPenGetObjectWithPath(pen, "doc", out.c_str()), 0) << LastDetails();
    EXPECT_EQ(OrvexTest::Sandbox::ReadFile(out), "{\"a\": [1, 2]}\n");
    char* json = nullptr;
    ASSERT_EQ(OrvexPenEmulatorPenGetJsonObject(pen, "doc", &json), 0); // a JSON file became a JSON object
    OrvexPenEmulatorFree(json);

    const auto missing = sandbox_.Root() / "missing";
    // A source that cannot be opened counts as a bad argument, while a target that cannot be
    // opened, further down, counts as a failure.
    EXPECT_EQ(OrvexPenEmulatorPenPutObjectWithPath(pen, "doc", missing.c_str()), OrvexPenEmulatorStatusBadArgument);
    EXPECT_EQ(LastDetails(), "cannot open " + missing.string() + ": No such file or directory");
    const auto unwritable = sandbox_.Root() / "no-such-dir" / "out";
    EXPECT_EQ(OrvexPenEmulatorPenGetObjectWithPath(pen, "doc", unwritable.c_str()), OrvexPenEmulatorStatusFailure);
    EXPECT_EQ(LastDetails(), "cannot open " + unwritable.string() + ": No such file or directory");
}

// fget replaces the target as a whole: whatever fails on the way, the old
// file is left as it was and no temporary file stays behind.
TEST_F(AnEmulator, ReplacesAFileOnlyWhenTheWholeObjectIsWritten)
{
    Emulator emulator;
    const auto pen = emulator.CreatePen("FGET");
    // 64 KiB is sixteen times the file size limit set below, so the write breaks off after it has
    // begun.
    const std::string big(64 * 1024, 'x');
    ASSERT_EQ(OrvexPenEmulatorPenPutBinaryObject(pen, "big", big.data(), static_cast<uint32_t>(big.size())), 0);
    ASSERT_EQ(OrvexPenEmulatorPenPutJsonObject(pen, "secret", "{}"), 0);
    // The object exists but may not be read, which gives a different error from a missing one.
    ASSERT_EQ(OrvexPenEmulatorPenSetObjectPermission(pen, "secret", OrvexPenEmulatorPenObjectPermissionRead, false), 0);

    const auto directory = sandbox_.Root() / "fget";
    std::filesystem::create_directories(directory);
    const auto target = directory / "kept.bin";
    // Lists what is in the directory, so that a leftover temporary file would show up. Sorted,
    // because directory iteration has no defined order.
    const auto Entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    struct Case {
        const char* what;
        const char* object;
        bool fileTooBig; // writes past 4 KiB fail (RLIMIT_FSIZE), after the object was read
        _OrvexPenEmulatorStatus status;
        const char* details;
    };
    for (const Case& c : std::initializer_list<Case> {
             { "no such object", "missing", false, OrvexPenEmulatorStatusBadArgument, "no object 'missing'" },
             { "reading denied", "secret", false, OrvexPenEmulatorStatusFailure, "may not be read" },
             { "the write fails", "big", true, OrvexPenEmulatorStatusFailure, "File too large" },
         }) {
        // Done anew in each round, so that every case starts from the same old content and mode.
        sandbox_.WriteFile(target, "old content");
        ::chmod(target.c_str(), 0640);
        // The limit holds for the whole process, so it is saved here and put back right after the
        // one call that needs it, before the checks write or read anything else.
        rlimit saved {};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with the "File too large" error that the case expects.
        const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        if (c.fileTooBig) {
            rlimit small = saved;
            // Only the soft limit is lowered. The hard limit stays, so the old value can be
            // restored without special rights.
            small.rlim_cur = 4096;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        const auto status = OrvexPenEmulatorPenGetObjectWithPath(pen, c.object, target.c_str());
        // Copied before the limit and the signal handling are restored and before the checks run.
        const std::string details = LastDetails();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldSignal);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_THAT(details, HasSubstr(c.details)) << c.what;
        EXPECT_EQ(OrvexTest::Sandbox::ReadFile(target), "old content") << c.what;
        EXPECT_EQ(Entries(), std::vector<std::string> { "kept.bin" }) << c.what;
    }

    // A success replaces it, keeping its mode; through a link, the file linked to.
    const auto link = directory / "link.bin";
    // The link holds the bare file name, which is resolved relative to the directory of the link.
    std::filesystem::create_symlink(target.filename(), link);
    ASSERT_EQ(OrvexPenEmulatorPenGetObjectWithPath(pen, "big", link.c_str()), 0) << LastDetails();
    // Putting the new file in place of the link itself would fail here, and the target would keep
    // its old content.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(OrvexTest::Sandbox::ReadFile(target), big);
    struct stat replaced { };
    ASSERT_EQ(::stat(target.c_str(), &replaced), 0);
    // The mask drops the file type bits and keeps the permission bits; 0640 was set in the last
    // round of the loop above.
    EXPECT_EQ(replaced.st_mode & 07777, 0640u);
    EXPECT_EQ(Entries(), (std::vector<std::string> { "kept.bin", "link.bin" }));
}

TEST_F(AnEmulator, EnforcesObjectPermissions)
{
    Emulator emulator;
    const auto pen = emulator.CreatePen("PERM");
    ASSERT_EQ(OrvexPenEmulatorPenPutJsonObject(pen, "cfg", "{}"), 0);
    bool allowed = false;
    // Each permission is found granted, is withdrawn and is found withdrawn. After the loop all
    // three are off, which the calls below rely on.
    for (auto permission : { OrvexPenEmulatorPenObjectPermissionRead, OrvexPenEmulatorPenObjectPermissionWrite,
             OrvexPenEmulatorPenObjectPermissionRemove }) {
        ASSERT_EQ(OrvexPenEmulatorPenGetObjectPermission(pen, "cfg", permission, &allowed), 0);
        EXPECT_TRUE(allowed) << "a new object allows everything: " << permission;
        ASSERT_EQ(OrvexPenEmulatorPenSetObjectPermission(pen, "cfg", permission, false), 0);
        ASSERT_EQ(OrvexPenEmulatorPenGetObjectPermission(pen, "cfg", permission, &allowed), 0);
        EXPECT_FALSE(allowed);
    }

    char* json = nullptr;
    EXPECT_EQ(OrvexPenEmulatorPenGetJsonObject(pen, "cfg", &json), OrvexPenEmulatorStatusFailure);
    EXPECT_EQ(LastDetails(), "access denied: object 'cfg' on pen 'PERM' may not be read");
    const auto file = sandbox_.Root() / "cfg.json";
    EXPECT_EQ(OrvexPenEmulatorPenGetObjectWithPath(pen, "cfg", file.c_str()), OrvexPenEmulatorStatusFailure);
    // The refusal must come without creating the target file, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(OrvexPenEmulatorPenPutJsonObject(pen, "cfg", "[]"), OrvexPenEmulatorStatusFailure);
    EXPECT_EQ(LastDetails(), "access denied: object 'cfg' on pen 'PERM' may not be written");
    EXPECT_EQ(OrvexPenEmulatorPenDeleteObject(pen, "cfg"), OrvexPenEmulatorStatusFailure);
    EXPECT_EQ(LastDetails(), "access denied: object 'cfg' on pen 'PERM' may not be removed");

    // Only reading is allowed again. The content is still "{}", so neither the refused write of
    // "[]" nor the refused removal had an effect.
    ASSERT_EQ(OrvexPenEmulatorPenSetObjectPermission(pen, "cfg", OrvexPenEmulatorPenObjectPermissionRead, true), 0);
    ASSERT_EQ(OrvexPenEmulatorPenGetJsonObject(pen, "cfg", &json), 0);
    EXPECT_STREQ(json, "{}");
    OrvexPenEmulatorFree(json);
}

TEST_F(AnEmulator, KeepsOptionsAndActsOnThem)
{
    Emulator emulator;
    const auto pen = emulator.CreatePen("OPT");
    // The options run from 0 to 8 without a gap; 9 is the value that the table of rejected calls
    // uses as unknown.
    for (int option = 0; option <= 8; ++option) {
        // Starts as true because a new pen must report each option as off.
        bool enabled = true;
        const auto o = static_cast<_OrvexPenEmulatorPenOption>(option);
        ASSERT_EQ(OrvexPenEmulatorPenGetOption(pen, o, &enabled), 0);
        EXPECT_FALSE(enabled) << option;
        if (option >= 4) { // the failure options are kept for the operations that use them
            ASSERT_EQ(OrvexPenEmulatorPenSetOption(pen, o, true), 0);
            ASSERT_EQ(OrvexPenEmulatorPenGetOption(pen, o, &enabled), 0);
            EXPECT_TRUE(enabled) << option;
        }
    }

    // NoReattach: attached once, detached, then refused.
    ASSERT_EQ(OrvexPenEmulatorPenSetOption(pen, OrvexPenEmulatorPenOptionNoReattach, true), 0);
    // The first attachment after setting the option must still succeed; only one that follows a
    // detachment is refused.
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    ASSERT_EQ(OrvexPenEmulatorPenDetach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    // Tries the other connection type, so the refusal covers the pen as a whole and not only the
    // connection used before.
    EXPECT_EQ(
        OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeBluetooth), OrvexPenEmulatorStatusFailure);
    EXPECT_EQ(LastDetails(), "pen 'OPT' refuses to be attached again (option NoReattach)");

    // SlowIO and friends delay every transfer.
    ASSERT_EQ(OrvexPenEmulatorPenPutJsonObject(pen, "x", "1"), 0);
    // Each option is paired with the least time that one read must take while it is on.
    const std::pair<_OrvexPenEmulatorPenOption, std::chrono::milliseconds> delays[]
        = { { OrvexPenEmulatorPenOptionSlowIO, 100ms }, { OrvexPenEmulatorPenOptionVerySlowIO, 500ms } };
    for (const auto& [option, delay] : delays) {
        // The slower option is added while the first is still on, so its 500 ms are measured with
        // both set.
        ASSERT_EQ(OrvexPenEmulatorPenSetOption(pen, option, true), 0);
        const auto start = std::chrono::steady_clock::now();
        char* json = nullptr;
        ASSERT_EQ(OrvexPenEmulatorPenGetJsonObject(pen, "x", &json), 0);
        OrvexPenEmulatorFree(json);
        // Only a lower bound is checked, since a busy machine may take longer; the steady clock is
        // not moved by changes of the system time.
        EXPECT_GE(std::chrono::steady_clock::now() - start, delay) << option;
    }
}

} // namespace
