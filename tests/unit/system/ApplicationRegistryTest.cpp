/*
 * Checks how desktop entries are found, matched to a URL scheme and judged reachable, using real
 * files below a sandbox that plays the file system's root. The fixture fixes the search variables
 * and writes entries and programs; the tests then compare the registry's answers with paths in
 * that sandbox. An entry's ID comes from its path below an applications directory, and the order
 * of those directories decides the order of the results. Queries with nothing to return give
 * nullopt, not an empty list. Files change between queries to one registry, so its answers must
 * follow the disk.
 */
#include "OrvexSystem/ApplicationRegistry.h"

#include "Sandbox.h"
#include "ScopedEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;
using OrvexSystem::ApplicationRegistry;
using OrvexTest::ScopedEnv;

namespace {

// The entry bodies below spell this scheme out in their MimeType lines, so a change here has to be
// made there too.
constexpr const char* Scheme = "orvex-kelvo-core-client";

class AnApplicationRegistry : public ::testing::Test {
protected:
    OrvexTest::Sandbox sandbox;
    // Unset, so that the registry falls back to its default data directories whatever the machine
    // running the tests has. PATH is fixed for the same reason, and its directories are looked up
    // below the sandbox.
    ScopedEnv dataDirs { "XDG_DATA_DIRS", std::nullopt };
    ScopedEnv path { "PATH", "/opt/bin:/usr/bin" };

    fs::path Apps(const char* dir = "/usr/share/applications") const { return sandbox.Under(dir); }

    // Adds the group header, so `body` starts with the first key. Tests that need a file without a
    // proper header call WriteFile themselves.
    void Entry(const fs::path& file, const std::string& body) const
    {
        sandbox.WriteFile(file, "[Desktop Entry]\n" + body);
    }
    void Program(const std::string& absolute, bool executable = true) const
    {
        fs::path file = sandbox.Under(absolute);
        sandbox.WriteFile(file, "#!/bin/sh\n");
        fs::permissions(file, executable ? fs::perms(0755) : fs::perms(0644));
    }
    // An entry that handles the scheme, listed second among its types. `extra` goes after the last
    // line as further keys, each ending in a newline.
    std::string Client(const std::string& exec, const std::string& extra = "") const
    {
        return "Type=Application\nName=Client\nExec=" + exec
            + "\nMimeType=text/plain;x-scheme-handler/orvex-kelvo-core-client;\n" + extra;
    }
};

} // namespace

TEST_F(AnApplicationRegistry, SearchesTheSystemDataDirsThenFlatpakAndSnapUnderTheRoot)
{
    EXPECT_EQ(ApplicationRegistry::DefaultApplicationDirs(),
        (std::vector<fs::path> { Apps("/usr/local/share/applications"), Apps("/usr/share/applications"),
            Apps("/var/lib/flatpak/exports/share/applications"), Apps("/var/lib/snapd/desktop/applications") }));

    // Relative entries are ignored; one directory reached twice, by name or through a link, is kept once.
    fs::create_directories(Apps("/usr/share/applications"));
    fs::create_directories(sandbox.Under("/opt"));
    // The link's target was created above, so /opt/share/applications really leads to the same
    // directory as /usr/share/applications.
    fs::create_directory_symlink(sandbox.Under("/usr/share"), sandbox.Under("/opt/share"));
    ScopedEnv custom("XDG_DATA_DIRS", "/srv/data:relative/dir:/srv/data/:/usr/share:/opt/share");
    // Of the five entries two remain: relative/dir is dropped, /srv/data/ is /srv/data again, and
    // /opt/share is /usr/share through the link. The Flatpak and snap directories still follow,
    // though the variable does not name them.
    EXPECT_EQ(ApplicationRegistry::DefaultApplicationDirs(),
        (std::vector<fs::path> { Apps("/srv/data/applications"), Apps("/usr/share/applications"),
            Apps("/var/lib/flatpak/exports/share/applications"), Apps("/var/lib/snapd/desktop/applications") }));
}

TEST_F(AnApplicationRegistry, FindsTheHandlersOfASchemeAndEveryInstalledCopy)
{
    Program("/opt/client/bin/client");
    // The type is written in mixed case and must still match the lower-case scheme.
    Entry(Apps() / "org.example.Client.desktop",
        "Type=Application\nExec=/opt/client/bin/client %u\nMimeType=X-Scheme-Handler/Orvex-Kelvo-Core-Client\n");
    // An entry in a subdirectory has the slash of its path turned into a dash in its ID:
    // vendor/tool.desktop becomes vendor-tool.desktop.
    Entry(Apps() / "vendor/tool.desktop", Client("/opt/client/bin/client"));
    Entry(Apps() / "editor.desktop", "Type=Application\nExec=/opt/client/bin/client\nMimeType=text/plain;\n");
    Entry(Apps() / "hidden.desktop", Client("/opt/client/bin/client", "Hidden=true\n"));
    Entry(Apps() / "link.desktop",
        "Type=Link\nURL=orvex-kelvo-core-client:x\nMimeType=x-scheme-handler/orvex-kelvo-core-client\n");
    // The key comes before any group header and the last line is malformed, so this is no desktop
    // entry although it names the scheme.
    sandbox.WriteFile(Apps() / "broken.desktop", "MimeType=x-scheme-handler/orvex-kelvo-core-client\n[[[");
    sandbox.WriteFile(Apps() / "notes.txt", "[Desktop Entry]\n" + Client("/opt/client/bin/client"));
    // Neither read: a FIFO would block the reader, a huge file cost it dearly.
    ASSERT_EQ(::mkfifo((Apps() / "pipe.desktop").c_str(), 0644), 0);
    // Apart from its 1,100,000-character comment this is a valid handler, so its size alone keeps
    // it out.
    Entry(Apps() / "huge.desktop", Client("/opt/client/bin/client", "Comment=" + std::string(1100000, 'x') + "\n"));
    // Flatpak exports its entries as links into the application's own tree.
    Entry(sandbox.Under("/var/lib/flatpak/app/org.example.Client/export/org.example.Client.desktop"),
        Client("/opt/client/bin/client"));
    fs::create_directories(Apps("/var/lib/flatpak/exports/share/applications"));
    fs::create_symlink(sandbox.Under("/var/lib/flatpak/app/org.example.Client/export/org.example.Client.desktop"),
        Apps("/var/lib/flatpak/exports/share/applications") / "org.example.Client.desktop");

    ApplicationRegistry registry;
    // The client's ID is present in both /usr/share and the Flatpak directory but is listed once.
    EXPECT_EQ(registry.HandlersForURLScheme(Scheme),
        (std::vector<std::string> { "org.example.Client.desktop", "vendor-tool.desktop" }));
    EXPECT_EQ(registry.HandlersForURLScheme("another-scheme"), std::nullopt);

    // Here both places count, in search order. The Flatpak copy is named by its link in the
    // exports directory, not by the file the link leads to.
    EXPECT_EQ(registry.ApplicationCopies("org.example.Client.desktop"),
        (std::vector<fs::path> { Apps() / "org.example.Client.desktop",
            Apps("/var/lib/flatpak/exports/share/applications") / "org.example.Client.desktop" }));
    EXPECT_EQ(
        registry.ApplicationCopies("vendor-tool.desktop"), std::vector<fs::path> { Apps() / "vendor/tool.desktop" });
    EXPECT_EQ(registry.ApplicationCopies("editor.desktop"), std::vector<fs::path> { Apps() / "editor.desktop" })
        << "a copy is any installed copy, handler or not";

    // IDs that are no copy, and IDs that try to leave the applications directories.
    sandbox.WriteFile(
        sandbox.Under("/usr/share/escaped.desktop"), "[Desktop Entry]\n" + Client("/opt/client/bin/client"));
    // These fail for different reasons. "vendor/tool.desktop" is a path, not an ID.
    // "..-escaped.desktop" would become ../escaped.desktop if its dash were read as a slash, and
    // that file was just written one level above the applications directory, so a lookup that
    // followed it would find a valid entry.
    for (const char* id :
        { "hidden.desktop", "link.desktop", "broken.desktop", "pipe.desktop", "huge.desktop", "missing.desktop",
            "vendor/tool.desktop", "..-escaped.desktop", "../escaped.desktop", ".desktop", "notes.txt", "" })
        EXPECT_EQ(registry.ApplicationCopies(id), std::nullopt) << id;
}

TEST_F(AnApplicationRegistry, CallsACopyReachableWhileItsEntryAndItsProgramExist)
{
    Program("/opt/client/bin/client");
    // Lies in /opt/bin, which the fixture's PATH names, so an Exec with the bare name can find it.
    Program("/opt/bin/on-path");
    Program("/opt/my app/run");
    Program("/opt/client/bin/plain-file", false);
    fs::create_directories(sandbox.Under("/opt/client/bin/a-directory"));

    struct Case {
        const char* what;
        std::string body;
        bool reachable;
    };
    // TryExec, when present, settles the matter alone: with it in place a missing Exec program
    // does no harm, and with it missing a present one does not help. In the unparsable case the
    // opening quote is never closed, so no program can be read from the line although the file
    // exists.
    const Case cases[] = {
        { "absolute Exec", Client("/opt/client/bin/client %u"), true },
        { "Exec found on PATH", Client("on-path --url %u"), true },
        { "quoted Exec with a blank", Client("\"/opt/my app/run\" %u"), true },
        { "TryExec present", Client("/missing/program", "TryExec=/opt/client/bin/client\n"), true },
        { "TryExec missing decides over a present Exec", Client("/opt/client/bin/client", "TryExec=/missing\n"),
            false },
        { "Exec missing", Client("/opt/client/bin/gone %u"), false },
        { "bare name not on PATH", Client("nowhere %u"), false },
        { "relative path", Client("bin/client"), false },
        { "program is a directory", Client("/opt/client/bin/a-directory"), false },
        { "program is not executable", Client("/opt/client/bin/plain-file"), false },
        { "no Exec at all", "Type=Application\nMimeType=x-scheme-handler/orvex-kelvo-core-client\n", false },
        { "unparsable Exec", Client("\"/opt/client/bin/client"), false },
        { "hidden entry", Client("/opt/client/bin/client", "Hidden=true\n"), false },
    };
    // One registry serves all the cases and each writes the same path, so an answer remembered
    // from the case before would show up as a failure.
    ApplicationRegistry registry;
    for (const Case& c : cases) {
        fs::path file = Apps() / "case.desktop";
        Entry(file, c.body);
        EXPECT_EQ(registry.IsReachable(file), c.reachable) << c.what;
        fs::remove(file);
        // The program is still there for the reachable cases, so it is the missing entry alone
        // that turns the answer to false.
        EXPECT_FALSE(registry.IsReachable(file)) << c.what << ", entry deleted";
    }
}

TEST_F(AnApplicationRegistry, FollowsEntriesAddedEditedAndRemovedBetweenQueries)
{
    Program("/opt/client/bin/client");
    fs::path first = Apps() / "first.desktop";
    fs::path second = Apps("/usr/local/share/applications") / "second.desktop";
    ApplicationRegistry registry;
    // Asked before any entry exists, so that a remembered empty answer would be caught by the next
    // query.
    EXPECT_EQ(registry.HandlersForURLScheme(Scheme), std::nullopt);

    Entry(first, Client("/opt/client/bin/client"));
    EXPECT_EQ(registry.HandlersForURLScheme(Scheme), std::vector<std::string> { "first.desktop" });

    Entry(second, Client("/opt/client/bin/client"));
    EXPECT_EQ(registry.HandlersForURLScheme(Scheme), (std::vector<std::string> { "second.desktop", "first.desktop" }))
        << "/usr/local/share comes first";

    // Rewritten in place with the same size: the file's times still tell.
    Entry(first,
        "Type=Application\nName=Client\nExec=/opt/client/bin/client\nMimeType=text/plain;x-scheme-handler/"
        "orvex-kelvo-core-clienX;\n");
    // Only the last letter of the scheme changed, so first.desktop is still a valid entry but no
    // longer a handler of this scheme.
    EXPECT_EQ(registry.HandlersForURLScheme(Scheme), std::vector<std::string> { "second.desktop" });

    // With the last handler gone the answer returns to nullopt, as before the first entry was
    // written.
    fs::remove(second);
    EXPECT_EQ(registry.HandlersForURLScheme(Scheme), std::nullopt);
}
