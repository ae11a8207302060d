/*
 * Checks the step that puts a thumbnailer entry into the user's data folder, using scratch folders
 * in place of the real ones. Each table row gets a fresh Scratch, alters it through its arrange
 * function and runs the step under a log capture; the outcome is then read from the captured
 * entries and from the file at Ours(). The second test touches no folder: it sets the XDG
 * variables, looks at the Registry built from them, and puts the variables back because they
 * belong to the whole process.
 */
#include "QuickLook.h"

#include "LogCapture.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string Id = "com.orvex.kelvocore.quicklook.ink";
const std::string Registered = "QuickLook PlugIn '" + Id + "' was registred.";

// A registry in a scratch folder: the user's data folder and two system ones.
struct Scratch {
    // Must stay the first member: the two below are initialized from its root.
    OrvexTest::Sandbox sandbox { false };
    QuickLook::Registry registry { sandbox.Root() / "home", { sandbox.Root() / "local", sandbox.Root() / "usr" } };
    // The blank in "bin dir" is deliberate, so that the quotes around the program in the Exec line
    // are put to use.
    fs::path program = sandbox.Root() / "bin dir" / "orvex-ink-thumbnailer";

    Scratch()
    {
        sandbox.WriteFile(program, "#!/bin/sh\n");
        fs::permissions(program, fs::perms::owner_all);
    }
    void Entry(const fs::path& dataDir, const std::string& name)
    {
        sandbox.WriteFile(dataDir / "thumbnailers" / name, "[Thumbnailer Entry]\nExec=x\n");
    }
    // The one path the step may write to, in the user's folder and not in a system one.
    fs::path Ours() const { return registry.dataHome / "thumbnailers" / (Id + ".thumbnailer"); }
};

TEST(TheGeneratorStep, InstallsTheUsersEntryOnlyWhenNoFolderCarriesOurs)
{
    struct Case {
        const char* what;
        std::function<void(Scratch&)> arrange;
        bool installs;
    };
    // dataDirs[0] is "local" and dataDirs[1] is "usr". The upper-case row shows that file names
    // are compared exactly, so an entry in other case does not count as ours.
    const Case cases[] = {
        { "no thumbnailers at all", [](Scratch&) {}, true },
        { "only other thumbnailers", [](Scratch& s) { s.Entry(s.registry.dataDirs[1], "librsvg.thumbnailer"); }, true },
        { "ours in a system folder", [](Scratch& s) { s.Entry(s.registry.dataDirs[1], Id + ".thumbnailer"); }, false },
        { "ours in the user's folder", [](Scratch& s) { s.Entry(s.registry.dataHome, Id + ".thumbnailer"); }, false },
        { "ours in other case only",
            [](Scratch& s) { s.Entry(s.registry.dataDirs[0], "COM.ORVEX.KELVOCORE.QUICKLOOK.INK.thumbnailer"); },
            true },
        { "a listing that fails",
            [](Scratch& s) {
                // A folder that cannot be listed may already hold our entry, so the step is
                // expected to install nothing.
                fs::create_directories(s.registry.dataDirs[0] / "thumbnailers");
                fs::permissions(s.registry.dataDirs[0] / "thumbnailers", fs::perms::none);
            },
            false },
        { "no program to name", [](Scratch& s) { fs::remove(s.program); }, false },
        { "a user folder that cannot be made", [](Scratch& s) { s.sandbox.WriteFile(s.registry.dataHome, "a file"); },
            false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        c.arrange(s);
        if (std::string(c.what) == "a listing that fails" && ::geteuid() == 0) {
            // root lists any folder; the case needs an ordinary user.
            continue;
        }
        AgentTest::LogCapture log;
        QuickLook::EnsureGeneratorRegistered(s.registry, Id, s.program);
        if (!c.installs) {
            // Leaving the entry out is silent for every reason in the table, the failures
            // included.
            EXPECT_TRUE(log.Entries().empty());
            // In this row arrange itself put the file there, so its presence says nothing about
            // the step.
            if (std::string(c.what) != "ours in the user's folder") {
                std::error_code ec;
                EXPECT_FALSE(fs::exists(s.Ours(), ec));
            }
            continue;
        }
        EXPECT_EQ(log.Entries(), (std::vector<AgentTest::Entry> { { 3, Registered } }));
        // The program is written bare after TryExec and in quotes after Exec.
        EXPECT_EQ(OrvexTest::Sandbox::ReadFile(s.Ours()),
            "[Thumbnailer Entry]\nTryExec=" + s.program.string() + "\nExec=\"" + s.program.string()
                + "\" -s %s %i %o\nMimeType=application/inkml+xml;\n");
        // Once installed, the next session finds it and says nothing.
        AgentTest::LogCapture again;
        QuickLook::EnsureGeneratorRegistered(s.registry, Id, s.program);
        EXPECT_TRUE(again.Entries().empty());
    }
}

TEST(TheGeneratorStep, ReadsTheRegistryFromTheXdgVariables)
{
    // These pointers may dangle after setenv, so the values are copied first; later the pointers
    // are only compared with null.
    const char* savedHome = std::getenv("XDG_DATA_HOME");
    const char* savedDirs = std::getenv("XDG_DATA_DIRS");
    const std::string home = savedHome ? savedHome : "", dirs = savedDirs ? savedDirs : "";
    ::setenv("XDG_DATA_HOME", "/h", 1);
    ::setenv("XDG_DATA_DIRS", "/a:relative::/b", 1);
    // "/a:relative::/b" has four parts; the relative one and the empty one are dropped, leaving /a
    // and /b in order.
    QuickLook::Registry r = QuickLook::RegistryFromEnvironment();
    EXPECT_EQ(r.dataHome, fs::path("/h"));
    EXPECT_EQ(r.dataDirs, (std::vector<fs::path> { "/a", "/b" }));
    ::unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(
        QuickLook::RegistryFromEnvironment().dataDirs, (std::vector<fs::path> { "/usr/local/share", "/usr/share" }));
    // A variable that was unset is unset again, not set to an empty text.
    savedHome ? ::setenv("XDG_DATA_HOME", home.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    savedDirs ? ::setenv("XDG_DATA_DIRS", dirs.c_str(), 1) : ::unsetenv("XDG_DATA_DIRS");
}

} // namespace
