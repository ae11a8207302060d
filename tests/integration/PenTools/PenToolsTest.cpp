// The four pen tools end to end: the real executables against the pen
// service hosted in this process, in a scratch ORVEX_ROOT, with pens set up
// through the library's emulator functions; exact output and exit status.
#include "PenServiceHost.h"
#include "Process.h"
#include "Sandbox.h"

#include <OrvexTOVAPI.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string ToolPath(const std::string& tool) { return std::string(ORVEX_BIN_DIR) + "/" + tool; }

// Runs one tool to its end with the given text as its whole standard input. The C locale keeps the
// messages in the form the tests compare.
OrvexTest::ProcessResult RunTool(
    const std::string& tool, const std::vector<std::string>& arguments, const std::string& input = "")
{
    std::vector<std::string> argv { ToolPath(tool) };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    OrvexTest::ProcessOptions options;
    options.input = input;
    options.env["LC_ALL"] = "C";
    return OrvexTest::Run(argv, options);
}

// Names the run in failure messages. The quotes make an empty argument visible.
std::string Described(const std::string& tool, const std::vector<std::string>& arguments)
{
    std::string text = tool;
    for (const auto& argument : arguments) {
        text += " '" + argument + "'";
    }
    return text;
}

// Compared character by character with what the tool prints, so a change to the tool's usage has
// to be made here too.
const std::string ProtectionUsage
    = "usage:  tov_protection enum\n"
      "        tov_protection get_hint pen_serial\n"
      "        tov_protection protect pen_serial password [hint]\n"
      "        tov_protection unprotect pen_serial password\n"
      "        tov_protection unlock pen_serial password\n"
      "        tov_protection change_password pen_serial old_password new_password [hint]\n";
const std::string StreamingUsage = "usage: tov_streaming enable|disable pen_serial\n";

// One run and what must come of it. out is the complete standard output, not a part of it;
// standard error isn't listed because ExpectRun wants it empty.
struct ToolCase {
    std::string tool;
    std::vector<std::string> arguments;
    std::string out;
    int status;
};

// Checks output, standard error, signal and status independently, so one run can show several
// differences at once. A failure doesn't stop the calling loop, and later cases still run.
void ExpectRun(const ToolCase& c, const std::string& input = "")
{
    const OrvexTest::ProcessResult result = RunTool(c.tool, c.arguments, input);
    const std::string what = Described(c.tool, c.arguments);
    EXPECT_EQ(result.out, c.out) << what;
    EXPECT_EQ(result.err, "") << what;
    EXPECT_EQ(result.signal, 0) << what;
    EXPECT_EQ(result.exitStatus, c.status) << what;
}

// A scratch root, optionally with the pen service running in it, and an
// emulator to set up pens with.
class PenTools : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Tests that do without the service never create an emulator, and the handle is then still
        // 0.
        if (emulator_ != 0) {
            OrvexPenEmulatorRelease(emulator_);
        }
    }

    // Not part of SetUp, because some tests need the service to be absent. A test has to call this
    // before it adds pens.
    void StartService()
    {
        host_.emplace();
        Check(OrvexPenEmulatorCreate("PenToolsTest", &emulator_), "create the emulator");
    }

    // A new pen, attached by the given link.
    void AddPen(const std::string& serial, uint16_t pid, uint16_t vid,
        _OrvexPenEmulatorPenConnectionType link = OrvexPenEmulatorPenConnectionTypeUSB)
    {
        // The order here is pid, then vid: a pen added with 22136, 4660 is listed with VID 4660
        // and PID 22136.
        OrvexPenEmulatorPenHandle pen = 0;
        Check(OrvexPenEmulatorCreatePen(emulator_, serial.c_str(), pid, vid, &pen), "create " + serial);
        Check(OrvexPenEmulatorPenAttach(pen, link), "attach " + serial);
        // Giving back the handle doesn't remove the pen from the emulator. Later steps find it
        // again by its serial through WithPen, so the tests need not keep handles.
        OrvexPenEmulatorPenRelease(pen);
    }

    void Attach(const std::string& serial, bool attach,
        _OrvexPenEmulatorPenConnectionType link = OrvexPenEmulatorPenConnectionTypeUSB)
    {
        // The link comes from the argument and not from the pen. The default suits the pens the
        // tests detach, which were attached by USB.
        WithPen(serial, [&](OrvexPenEmulatorPenHandle pen) {
            Check(attach ? OrvexPenEmulatorPenAttach(pen, link) : OrvexPenEmulatorPenDetach(pen, link),
                (attach ? "attach " : "detach ") + serial);
        });
    }

    void Notify(const std::string& serial, const std::string& data)
    {
        WithPen(serial, [&](OrvexPenEmulatorPenHandle pen) {
            // The size is passed along, so the data may contain zero bytes or be empty.
            Check(OrvexPenEmulatorPenSendNotification(pen, data.data(), static_cast<uint32_t>(data.size())),
                "notify " + serial);
        });
    }

    // Looks up the pen, lends its handle to body and releases it afterwards. body must not keep
    // the handle.
    template <typename Body> void WithPen(const std::string& serial, Body body)
    {
        OrvexPenEmulatorPenHandle pen = 0;
        Check(OrvexPenEmulatorGetPen(emulator_, serial.c_str(), &pen), "find " + serial);
        body(pen);
        OrvexPenEmulatorPenRelease(pen);
    }

    // Throws where a gtest assertion would not do: it also ends the test from within a lambda or a
    // nested helper, and gtest reports the exception as a failure. It is meant for the setup, not
    // for what the tests are about.
    static void Check(_OrvexPenEmulatorStatus status, const std::string& what)
    {
        if (status != OrvexPenEmulatorStatusSuccess) {
            // The details may be null, and building a string from a null pointer is undefined.
            const char* details = OrvexPenEmulatorGetLastErrorDetails();
            throw std::runtime_error(
                "cannot " + what + ": status " + std::to_string(status) + " " + (details != nullptr ? details : ""));
        }
    }

    // A text the library gives about the connected pen with this serial.
    static std::string PenText(const std::string& serial, pen_library_err_t (*getter)(unsigned int, char**))
    {
        // Asks the library directly, with a pen manager of its own, for what a tool is expected to
        // print. The getter is one of the library's functions that give a string for a pen. The
        // result is empty if no connected pen has the serial or the getter fails.
        unsigned int manager = 0;
        unsigned int* pens = nullptr;
        unsigned int count = 0;
        std::string found;
        // The || runs the steps in order and stops at the first failure: a manager needs its
        // identity and then its initialization before pens can be listed.
        if (PenLibraryCreatePenManager(&manager) != PEN_LIBRARY_OK
            || PenLibrarySetApplicationIdentity(manager, "PenToolsTest") != PEN_LIBRARY_OK
            || PenLibraryInitPenManager(manager) != PEN_LIBRARY_OK
            || PenLibraryEnumeratePens(manager, &pens, &count) != PEN_LIBRARY_OK) {
            throw std::runtime_error("cannot list the pens");
        }
        for (unsigned int i = 0; i < count; ++i) {
            char* text = nullptr;
            if (PenLibraryGetSerial(pens[i], &text) == PEN_LIBRARY_OK && text != nullptr && serial == text) {
                char* value = nullptr;
                if (getter(pens[i], &value) == PEN_LIBRARY_OK && value != nullptr) {
                    // Copied before the library's string is freed. Strings and the array of pens
                    // belong to the library and go back through its own functions.
                    found = value;
                    PenLibraryFreeString(value);
                }
            }
            PenLibraryFreeString(text);
        }
        PenLibraryFreeArray(pens);
        PenLibraryDestroyPenManager(manager);
        return found;
    }

    // Declared first, so the scratch root exists before the service starts in it and remains until
    // the service is gone.
    OrvexTest::Sandbox sandbox_;
    std::optional<OrvexTest::PenServiceHost> host_;
    OrvexPenEmulatorHandle emulator_ = 0;
};

// The argument count is tried on both sides of what a command takes: protect wants a serial, a
// password and perhaps a hint, so one argument and four are refused. The command words are
// compared exactly, so Enable and Enum are unknown.
TEST_F(PenTools, UsageErrorsPrintTheUsageAndExit255BeforeTouchingTheLibrary)
{
    // No service runs: a tool that reached the library would report its failure instead.
    const ToolCase cases[] = {
        { "tov_streaming", {}, StreamingUsage, 255 },
        { "tov_streaming", { "enable" }, StreamingUsage, 255 },
        { "tov_streaming", { "Enable", "PEN-0001" }, StreamingUsage, 255 },
        { "tov_streaming", { "", "PEN-0001" }, StreamingUsage, 255 },
        { "tov_streaming", { "toggle", "PEN-0001" }, StreamingUsage, 255 },
        { "tov_streaming", { "enable", "PEN-0001", "extra" }, StreamingUsage, 255 },
        { "tov_protection", {}, ProtectionUsage, 255 },
        { "tov_protection", { "list" }, ProtectionUsage, 255 },
        { "tov_protection", { "Enum" }, ProtectionUsage, 255 },
        { "tov_protection", { "enum", "PEN-0001" }, ProtectionUsage, 255 },
        { "tov_protection", { "get_hint" }, ProtectionUsage, 255 },
        { "tov_protection", { "get_hint", "PEN-0001", "extra" }, ProtectionUsage, 255 },
        { "tov_protection", { "protect", "PEN-0001" }, ProtectionUsage, 255 },
        { "tov_protection", { "protect", "PEN-0001", "pw", "hint", "extra" }, ProtectionUsage, 255 },
        { "tov_protection", { "unprotect", "PEN-0001" }, ProtectionUsage, 255 },
        { "tov_protection", { "unprotect", "PEN-0001", "pw", "extra" }, ProtectionUsage, 255 },
        { "tov_protection", { "unlock", "PEN-0001" }, ProtectionUsage, 255 },
        { "tov_protection", { "unlock", "PEN-0001", "pw", "extra" }, ProtectionUsage, 255 },
        { "tov_protection", { "change_password", "PEN-0001", "old" }, ProtectionUsage, 255 },
        { "tov_protection", { "change_password", "PEN-0001", "old", "new", "hint", "extra" }, ProtectionUsage, 255 },
    };
    for (const ToolCase& c : cases) {
        ExpectRun(c);
    }
}

// The text of the failure depends on the step at which the library notices the missing service.
// The test therefore goes through the same steps itself first and builds the expected lines from
// what it met.
TEST_F(PenTools, EveryToolRunWithoutTheServiceReportsTheIpcFailureAndExitsWithIt)
{
    // What the library says when it cannot reach the service, found the way the tools meet it.
    std::string failedStep;
    std::string details;
    unsigned int manager = 0;
    pen_library_err_t error = PenLibraryCreatePenManager(&manager);
    // The name is set before the result is looked at, so after the chain it names the step that
    // failed, or the last one if none did.
    failedStep = "PenLibraryCreatePenManager";
    if (error == PEN_LIBRARY_OK) {
        failedStep = "PenLibrarySetApplicationIdentity";
        error = PenLibrarySetApplicationIdentity(manager, "PenToolsTest");
    }
    if (error == PEN_LIBRARY_OK) {
        failedStep = "PenLibraryInitPenManager";
        error = PenLibraryInitPenManager(manager);
    }
    ASSERT_EQ(error, PEN_LIBRARY_ERR_CONNECTION_FAILURE);
    // Read right after the failure and copied, before the manager is destroyed by another call
    // into the library.
    const char* text = PenLibraryGetLastErrorDetails();
    details = text != nullptr ? text : "";
    if (manager != 0) {
        PenLibraryDestroyPenManager(manager);
    }
    // tov_enumerate and tov_protection name the function that failed and its number.
    const std::string directLine = failedStep + " failed: 5\n";
    // tov_streaming and tov_notifications print a description instead, with the library's details
    // in brackets if there are any. The exit status is 5 in both forms.
    const std::string wrapperLine = details.empty() ? "IPC failure\n" : "IPC failure (" + details + ")\n";

    const ToolCase cases[] = {
        { "tov_enumerate", {}, directLine, 5 },
        { "tov_protection", { "enum" }, directLine, 5 },
        { "tov_protection", { "get_hint", "PEN-0001" }, directLine, 5 },
        { "tov_protection", { "protect", "PEN-0001", "s3cret", "hint" }, directLine, 5 },
        { "tov_protection", { "unprotect", "PEN-0001", "s3cret" }, directLine, 5 },
        { "tov_protection", { "unlock", "PEN-0001", "s3cret" }, directLine, 5 },
        { "tov_protection", { "change_password", "PEN-0001", "s3cret", "n3w" }, directLine, 5 },
        { "tov_streaming", { "enable", "PEN-0001" }, wrapperLine, 5 },
        { "tov_streaming", { "disable", "PEN-0001" }, wrapperLine, 5 },
        { "tov_notifications", {}, wrapperLine, 5 },
        { "tov_notifications", { "PEN-0001" }, wrapperLine, 5 },
    };
    for (const ToolCase& c : cases) {
        // The input is there for tov_notifications, which ends on q: should it start after all, it
        // would not sit waiting for input.
        ExpectRun(c, "q");
    }
}

// Follows the list from no pens through two to three. A pen that the emulator knows but that is
// not attached must not appear.
TEST_F(PenTools, EnumeratePrintsOneBlockPerPenNumberedFromZero)
{
    StartService();
    ExpectRun({ "tov_enumerate", {}, "no pens connected\n", 0 });

    AddPen("PEN-0001", 22136, 4660, OrvexPenEmulatorPenConnectionTypeUSB);
    AddPen("PEN-0002", 22137, 4660, OrvexPenEmulatorPenConnectionTypeBluetooth);
    // 65535 is the largest vid a uint16_t holds and must be printed as it is, not as a negative
    // number.
    AddPen("PEN-0003", 1, 65535, OrvexPenEmulatorPenConnectionTypeUSB);
    Attach("PEN-0003", false);

    // An emulated pen's defaults; its radio address is derived from the serial.
    auto block = [](int number, const std::string& serial, int vid, int pid, const std::string& link) {
        // Builds the expected text of one pen. The address is asked from the library when the
        // lambda runs, so the pen has to be connected by then. The parameters are vid, then pid,
        // the other way round from AddPen.
        return "Pen #" + std::to_string(number) + ":\n" + "\tID:      EMU-" + serial + "\n" + "\tSerial:  " + serial
            + "\n" + "\tVID:     " + std::to_string(vid) + "\n" + "\tPID:     " + std::to_string(pid) + "\n"
            + "\tType:    Kelvo Pen Emulator\n" + "\tFW:      1.0.0\n" + "\tLink:    " + link + "\n"
            + "\tName:    Emulated Pen " + serial + "\n"
            + "\tAddress: " + PenText(serial, PenLibraryBluetoothGetAddressString) + "\n" + "\n";
    };
    // Built while PEN-0003 is detached and reused further down, as the first two blocks must not
    // change when a third pen arrives.
    const std::string twoPens = block(0, "PEN-0001", 4660, 22136, "USB (charging)")
        + block(1, "PEN-0002", 4660, 22137, "Bluetooth (discharging)");
    ExpectRun({ "tov_enumerate", {}, twoPens, 0 });
    // Arguments change nothing.
    ExpectRun({ "tov_enumerate", { "--help", "PEN-0001" }, twoPens, 0 });

    // Attached before the next line builds its block, which needs the connected pen for the
    // address. The pen gets the next number, 2.
    Attach("PEN-0003", true);
    ExpectRun({ "tov_enumerate", {}, twoPens + block(2, "PEN-0003", 65535, 1, "USB (charging)"), 0 });
}

// A pen that isn't connected is reported in words, yet the status stays 0. Switching on twice
// gives the same answer both times. The serial must match as a whole and in letter case: neither
// pen-0001 nor the beginning PEN-000 finds PEN-0001.
TEST_F(PenTools, StreamingSwitchesTheFirstPenWithTheSerial)
{
    StartService();
    ExpectRun({ "tov_streaming", { "enable", "PEN-0001" }, "pen PEN-0001 is not connected\n", 0 });

    AddPen("PEN-0001", 1, 2);
    AddPen("PEN-0002", 3, 4, OrvexPenEmulatorPenConnectionTypeBluetooth);
    const ToolCase cases[] = {
        { "tov_streaming", { "enable", "PEN-0002" }, "streaming was enabled for pen PEN-0002\n", 0 },
        { "tov_streaming", { "enable", "PEN-0002" }, "streaming was enabled for pen PEN-0002\n", 0 },
        { "tov_streaming", { "disable", "PEN-0001" }, "streaming was disabled for pen PEN-0001\n", 0 },
        { "tov_streaming", { "disable", "pen-0001" }, "pen pen-0001 is not connected\n", 0 },
        { "tov_streaming", { "enable", "PEN-000" }, "pen PEN-000 is not connected\n", 0 },
        { "tov_streaming", { "enable", "" }, "pen  is not connected\n", 0 },
    };
    for (const ToolCase& c : cases) {
        ExpectRun(c);
    }
}

// Needs a pen that is connected but refuses the request. Protecting alone leaves it unlocked; it
// is locked once it has been detached and attached again.
TEST_F(PenTools, StreamingReportsTheLibraryFailureWithItsDetails)
{
    StartService();
    AddPen("PEN-0001", 1, 2);
    ExpectRun({ "tov_protection", { "protect", "PEN-0001", "s3cret" }, "Pen 'PEN-0001' protected\n", 0 });
    Attach("PEN-0001", false);
    Attach("PEN-0001", true); // comes back locked
    const OrvexTest::ProcessResult result = RunTool("tov_streaming", { "enable", "PEN-0001" });
    // The tool exits with the library's own error number.
    EXPECT_EQ(result.exitStatus, PEN_LIBRARY_ERR_PEN_ACCESS_DENIED);
    // The details within the brackets are the library's and are not fixed here, so just the
    // beginning is compared.
    EXPECT_EQ(result.out.rfind("Access denied (", 0), 0u) << result.out;
    // The first line break is also the last character, so the message is a single complete line.
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;
    EXPECT_EQ(result.err, "");
}

// One pen is taken from unprotected through protected, locked and unlocked to two changes of
// password and back to unprotected, while PEN-0002 shows that it isn't affected. A command that
// doesn't fit the pen's state ends with 1 and the tool's own words; a wrong password ends with 7,
// the library's number, and the name of the function that refused it.
TEST_F(PenTools, ProtectionCommandsTakeAPenThroughItsStates)
{
    StartService();
    ExpectRun({ "tov_protection", { "enum" }, "No pens attached\n", 2 });
    ExpectRun({ "tov_protection", { "get_hint", "PEN-0001" },
        "Unable to find pen with serial 'PEN-0001' or it does not support Protection\n", 1 });

    AddPen("PEN-0001", 1, 2);
    AddPen("PEN-0002", 3, 4, OrvexPenEmulatorPenConnectionTypeBluetooth);
    const std::vector<std::string> passwords { "s3cret", "wr0ng", "n3w-pass", "an0ther" };

    // Each step in order; `relock` detaches and re-attaches PEN-0001 first.
    struct Step {
        // Set for the step that needs a locked pen, since a protected pen locks when it is
        // detached and attached again.
        bool relock;
        ToolCase run;
    };
    // The steps build on each other, so a step can't be moved or removed alone. For example,
    // an0ther is refused as a second protection early on and is the valid password after the
    // second change, so the first unprotect with s3cret must fail.
    const Step steps[] = {
        { false, { "tov_protection", { "enum" }, "PEN-0001: Unprotected\nPEN-0002: Unprotected\n", 0 } },
        { false, { "tov_protection", { "get_hint", "PEN-0001" }, "Pen 'PEN-0001' is not protected\n", 1 } },
        { false, { "tov_protection", { "unprotect", "PEN-0001", "s3cret" }, "Pen 'PEN-0001' is not protected\n", 1 } },
        { false,
            { "tov_protection", { "change_password", "PEN-0001", "s3cret", "n3w-pass" },
                "Pen 'PEN-0001' is not protected\n", 1 } },
        { false, { "tov_protection", { "unlock", "PEN-0001", "s3cret" }, "Pen 'PEN-0001' is not locked\n", 1 } },
        { false,
            { "tov_protection", { "protect", "pen-0001", "s3cret" },
                "Unable to find pen with serial 'pen-0001' or it does not support Protection\n", 1 } },
        { false,
            { "tov_protection", { "protect", "PEN-0001", "s3cret", "the usual one" }, "Pen 'PEN-0001' protected\n",
                0 } },
        { false,
            { "tov_protection", { "protect", "PEN-0001", "an0ther" }, "Pen 'PEN-0001' is already protected\n", 1 } },
        { false, { "tov_protection", { "enum" }, "PEN-0001: Protected, Unlocked\nPEN-0002: Unprotected\n", 0 } },
        { false, { "tov_protection", { "get_hint", "PEN-0001" }, "Password hint: the usual one\n", 0 } },
        // Protected but not locked: only the lock counts for unlock.
        { false, { "tov_protection", { "unlock", "PEN-0001", "s3cret" }, "Pen 'PEN-0001' is not locked\n", 1 } },
        { true, { "tov_protection", { "enum" }, "PEN-0001: Protected, Locked\nPEN-0002: Unprotected\n", 0 } },
        { false,
            { "tov_protection", { "unlock", "PEN-0001", "wr0ng" },
                "PenLibraryPenProtectionUnlock(PEN-0001) failed: 7\n", 7 } },
        { false, { "tov_protection", { "unlock", "PEN-0001", "s3cret" }, "Pen 'PEN-0001' unlocked\n", 0 } },
        { false, { "tov_protection", { "enum" }, "PEN-0001: Protected, Unlocked\nPEN-0002: Unprotected\n", 0 } },
        { false,
            { "tov_protection", { "change_password", "PEN-0001", "wr0ng", "n3w-pass", "new hint" },
                "PenLibraryPenProtectionChangePassword(PEN-0001) failed: 7\n", 7 } },
        { false,
            { "tov_protection", { "change_password", "PEN-0001", "s3cret", "n3w-pass", "new hint" },
                "Pen 'PEN-0001' updated password\n", 0 } },
        { false, { "tov_protection", { "get_hint", "PEN-0001" }, "Password hint: new hint\n", 0 } },
        // An omitted hint is the empty hint.
        { false,
            { "tov_protection", { "change_password", "PEN-0001", "n3w-pass", "an0ther" },
                "Pen 'PEN-0001' updated password\n", 0 } },
        { false, { "tov_protection", { "get_hint", "PEN-0001" }, "Password hint: \n", 0 } },
        { false,
            { "tov_protection", { "unprotect", "PEN-0001", "s3cret" },
                "PenLibraryPenProtectionClearPassword(PEN-0001) failed: 7\n", 7 } },
        { false, { "tov_protection", { "unprotect", "PEN-0001", "an0ther" }, "Pen 'PEN-0001' unprotected\n", 0 } },
        { false, { "tov_protection", { "protect", "PEN-0002", "s3cret" }, "Pen 'PEN-0002' protected\n", 0 } },
        { false, { "tov_protection", { "get_hint", "PEN-0002" }, "Password hint: \n", 0 } },
        { false, { "tov_protection", { "enum" }, "PEN-0001: Unprotected\nPEN-0002: Protected, Unlocked\n", 0 } },
    };
    // ExpectRun doesn't stop the loop. If one step goes wrong, the ones after it may fail as a
    // consequence, so the first failure is the one to look at.
    for (const Step& step : steps) {
        if (step.relock) {
            Attach("PEN-0001", false);
            Attach("PEN-0001", true);
        }
        ExpectRun(step.run);
    }
}

// The state of the pen carries over from run to run, so the list passes through successes and
// refusals alike: protected, already protected, not locked, wrong password, changed, old password,
// unprotected, unknown pen.
TEST_F(PenTools, ProtectionNeverPrintsAPassword)
{
    StartService();
    AddPen("PEN-0001", 1, 2);
    // Unusual enough not to occur in a message by chance. The variants just add a letter at the
    // end, so searching for this text finds them too.
    const std::string password = "Pa55-w0rd-unique";
    const std::vector<std::vector<std::string>> runs {
        { "protect", "PEN-0001", password },
        { "protect", "PEN-0001", password, "hint" },
        { "unlock", "PEN-0001", password },
        { "change_password", "PEN-0001", password + "x", password + "y" },
        { "change_password", "PEN-0001", password, password + "y" },
        { "unprotect", "PEN-0001", password },
        { "unprotect", "PEN-0001", password + "y" },
        { "unlock", "NO-SUCH-PEN", password },
    };
    for (const auto& arguments : runs) {
        const OrvexTest::ProcessResult result = RunTool("tov_protection", arguments);
        EXPECT_EQ(result.out.find(password), std::string::npos) << Described("tov_protection", arguments) << "\n"
                                                                << result.out;
        EXPECT_EQ(result.err, "");
    }
}

// Catches the tool at the moment it has connected and waits for an answer. What /proc shows of its
// command line then is what any other process could have read from that point on.
TEST_F(PenTools, ProtectionTakesThePasswordsOffItsCommandLineBeforeItTalksToTheService)
{
    // A socket in the service's place that takes the tool's connection and never answers.
    const std::filesystem::path socketPath = sandbox_.Under("/var/run/orvex/tov.sock");
    // No service runs in this test, so the folder of its socket is created here.
    std::filesystem::create_directories(socketPath.parent_path());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Strictly less, which leaves room for the zero that strcpy writes after the path.
    ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Listening before the tool starts, so its connection is taken up by the queue and not
    // refused.
    ASSERT_EQ(::listen(listener, 4), 0);

    // In the background, because the tool gets no answer and wouldn't return while the test is
    // looking at it.
    OrvexTest::Background tool(
        { ToolPath("tov_protection"), "change_password", "PEN-0001", "0ld-Secret", "n3w-Secret", "a hint" });
    // Blocks until the tool connects. By then the passwords must be gone, and as the tool is still
    // waiting its entry in /proc can be read.
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    std::ifstream cmdline("/proc/" + std::to_string(tool.Pid()) + "/cmdline", std::ios::binary);
    // The arguments are separated by zero bytes. Reading them into a std::string keeps what
    // follows the first of them.
    const std::string arguments { std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>() };
    // Serial and hint must still be there. This shows that the command line was really read and
    // that an empty one doesn't pass for a cleared one.
    EXPECT_NE(arguments.find("PEN-0001"), std::string::npos);
    EXPECT_NE(arguments.find("a hint"), std::string::npos);
    // Both passwords contain this word, so one search covers the old and the new one.
    EXPECT_EQ(arguments.find("Secret"), std::string::npos);
    ::close(connection);
    ::close(listener);
    // With both sockets closed the tool loses its connection and can end. Its result doesn't
    // matter here.
    tool.Wait(10s);
}

// tov_notifications in the background, with the pens' notifications sent to it.
class Notifications : public PenTools {
protected:
    // The service must be running already. Output is collected while the tool runs, so a test can
    // wait for a line and send more.
    void Start(const std::vector<std::string>& arguments = {})
    {
        std::vector<std::string> argv { ToolPath("tov_notifications") };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        tool_.emplace(argv);
    }

    // Posting is switched on some moment after start-up or attachment: sends
    // a probe until its line shows.
    void WaitUntilWatched(const std::string& serial)
    {
        const std::string probe = "{\"probe\":\"" + serial + "\"}";
        const std::string line = "Json notification from " + serial + ": " + probe + "\n";
        // At most 200 tries of 50 ms, about 10 s. Notifications sent before the tool has switched
        // on posting may go unseen, which is why the probe is repeated and not sent once with a
        // longer wait.
        for (int attempt = 0; attempt < 200; ++attempt) {
            Notify(serial, probe);
            if (tool_->WaitForOutput(line, 50ms)) {
                return;
            }
        }
        FAIL() << serial << " is not watched; output so far:\n" << tool_->Out();
    }

    // The output after the probes.
    std::string OutputAfterProbes() const
    {
        // A copy, so that both searches work on the same text while the tool goes on printing.
        std::string out = tool_->Out();
        // The last probe and not the first: a probe can show up late, after the next one was sent,
        // and then there is more than one such line. What counts begins after the line break that
        // follows the last of them.
        const size_t lastProbe = out.rfind("{\"probe\":");
        return lastProbe == std::string::npos ? out : out.substr(out.find('\n', lastProbe) + 1);
    }

    // Sends the input and gives the tool 10 s to end. If it doesn't, the failure is recorded and
    // an empty result returned, so the caller's own checks still run.
    OrvexTest::ProcessResult Quit(const std::string& input)
    {
        tool_->WriteInput(input);
        std::optional<OrvexTest::ProcessResult> result = tool_->Wait(10s);
        if (!result) {
            ADD_FAILURE() << "tov_notifications did not end";
            return {};
        }
        return *result;
    }

    std::optional<OrvexTest::Background> tool_;
};

// Covers a JSON object, raw bytes, an empty notification and a JSON array. The empty one counts as
// binary and prints no bytes. JSON is passed through as it is, including the line break inside the
// array.
TEST_F(Notifications, EachTypeIsPrintedOnOneLine)
{
    StartService();
    AddPen("PEN-0001", 1, 2);
    AddPen("PEN-0002", 3, 4, OrvexPenEmulatorPenConnectionTypeBluetooth);
    Start();
    WaitUntilWatched("PEN-0001");
    WaitUntilWatched("PEN-0002");

    Notify("PEN-0001", "{\"battery\":80,\"state\":\"writing\"}");
    // The length is given explicitly because the data starts with a zero byte, at which a string
    // made from the plain literal would end.
    Notify("PEN-0002", std::string("\x00\x0a\xff\x42", 4));
    Notify("PEN-0001", "");
    Notify("PEN-0002", "[1, 2,\n 3]");
    // Each byte is printed as two hexadecimal digits and a space, so the line also ends with a
    // space.
    const std::string expected = "Json notification from PEN-0001: {\"battery\":80,\"state\":\"writing\"}\n"
                                 "Binary notification from PEN-0002: 00 0A FF 42 \n"
                                 "Binary notification from PEN-0001: \n"
                                 "Json notification from PEN-0002: [1, 2,\n 3]\n";
    // Waits for the end of the last notification before comparing, since the output arrives bit by
    // bit.
    ASSERT_TRUE(tool_->WaitForOutput("3]\n", 10s)) << tool_->Out();
    EXPECT_EQ(OutputAfterProbes(), expected);

    // Other letters and empty lines do not end it; "q" does.
    tool_->WriteInput("abc\n\n");
    // An empty result means that the tool is still running after 200 ms.
    EXPECT_FALSE(tool_->Wait(200ms));
    // The q counts although another letter stands before it and no line break follows.
    const OrvexTest::ProcessResult result = Quit("xq");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
}

TEST_F(Notifications, APenFilteredOutBySerialSendsNothing)
{
    StartService();
    AddPen("PEN-0001", 1, 2);
    AddPen("pen-0001", 3, 4); // differs only in letter case
    // The second argument has no effect; the first alone is the filter.
    Start({ "PEN-0001", "ignored" });
    WaitUntilWatched("PEN-0001");

    // The other pen's notification goes first. When the text of the second has arrived, the first
    // had its chance to be printed, so its absence means something without a further pause.
    Notify("pen-0001", "{\"from\":\"the other\"}");
    Notify("PEN-0001", "{\"from\":\"the one\"}");
    ASSERT_TRUE(tool_->WaitForOutput("the one", 10s)) << tool_->Out();
    EXPECT_EQ(OutputAfterProbes(), "Json notification from PEN-0001: {\"from\":\"the one\"}\n");
    EXPECT_EQ(Quit("q").exitStatus, 0);
}

TEST_F(Notifications, APenAttachedAfterStartUpIsWatchedToo)
{
    StartService();
    // No pen exists when the tool is started, so it can't take PEN-0009 from pens the test had set
    // up beforehand. The probes get through once the tool has switched on posting for the
    // newcomer.
    Start();
    AddPen("PEN-0009", 1, 2, OrvexPenEmulatorPenConnectionTypeBluetooth);
    WaitUntilWatched("PEN-0009");
    EXPECT_EQ(Quit("q").exitStatus, 0);
    EXPECT_EQ(tool_->Err(), "");
}

TEST_F(Notifications, TheEndOfInputEndsTheToolLikeQ)
{
    StartService();
    // Nothing present and nothing typed: nothing printed, and the end of the input ends it.
    const OrvexTest::ProcessResult result = RunTool("tov_notifications", {}, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
}

} // namespace
