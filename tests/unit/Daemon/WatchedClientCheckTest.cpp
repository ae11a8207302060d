// The daemon's client check over a registry that trusts what it has read
// until a watch reports a change, against a full walk of a fresh registry,
// through a run of installations, removals and replacements in a scratch root.
#include "Daemon.h"
#include "SystemDaemonHost.h"

#include "OrvexSystem/ApplicationRegistry.h"
#include "Sandbox.h"
#include "ScopedEnv.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace fs = std::filesystem;
using OrvexSystem::ApplicationRegistry;

namespace {

// What the seam in front of the watch's event queue does with the events.
enum class Events {
    // The bytes and the result of read(2) go on to the registry untouched, errno included.
    Delivered,
    Overflowed, // lost, and said to be: the kernel's queue overflowed
    Swallowed, // lost without a word (never happens; shows that the cache is trusted)
};

class AWatchedClientCheck : public ::testing::Test {
protected:
    OrvexTest::Sandbox sandbox;
    OrvexTest::ScopedEnv dataDirs { "XDG_DATA_DIRS", std::nullopt };
    // The steps name two programs without a slash, client-b and linked; the first is put in
    // /opt/bin, the second is linked into /usr/bin, so both directories must be listed here.
    OrvexTest::ScopedEnv path { "PATH", "/opt/bin:/usr/bin" };
    // Looked up by the reader at each read, not when the host is made, so a test can switch it
    // between two checks. The reader reaches it through the fixture's pointer: a host must not
    // outlive the test that made it.
    Events events = Events::Delivered;

    fs::path Share() const { return sandbox.Under("/usr/share/applications"); }
    fs::path Local() const { return sandbox.Under("/usr/local/share/applications"); }
    fs::path Flatpak() const { return sandbox.Under("/var/lib/flatpak/exports/share/applications"); }

    // The mode is set after the write, and matters as much as the file: the steps below expect an
    // entry whose program is 0644 not to count.
    void Program(const std::string& absolute) const
    {
        sandbox.WriteFile(sandbox.Under(absolute), "#!/bin/sh\n");
        fs::permissions(sandbox.Under(absolute), fs::perms(0755));
    }
    // The scheme decides whether the entry can count at all. With the default it does if its
    // program can be run; "none", "x" or a name one letter off leave a readable entry that adds
    // nothing.
    void Entry(const fs::path& file, const std::string& exec, const char* scheme = "orvex-kelvo-core-client") const
    {
        sandbox.WriteFile(file,
            "[Desktop Entry]\nType=Application\nName=Client\nExec=" + exec + "\nMimeType=text/plain;x-scheme-handler/"
                + scheme + ";\n");
    }

    // The daemon's check with a registry that lives from test to test, reading
    // the watch's events through the seam.
    std::unique_ptr<SystemDaemonHost> MakeWatchedHost()
    {
        auto reader = [this](int fd, void* buffer, size_t size) -> ssize_t {
            const ssize_t read = ::read(fd, buffer, size);
            // An empty queue or an error passes through in every mode, so events are only lost
            // where there were some.
            if (read <= 0 || events == Events::Delivered)
                return read;
            // Reusing the buffer is fine, since its contents are dropped. The loop ends when read
            // gives 0 or -1, so it relies on a nonblocking descriptor: a blocking one would hang
            // here once the queue is empty.
            while (::read(fd, buffer, size) > 0) { } // the rest is lost too
            if (events == Events::Swallowed) {
                // What a nonblocking read says of an empty queue, so the registry learns nothing
                // of the change.
                errno = EAGAIN;
                return -1;
            }
            // As the kernel reports it: an overflow belongs to no watch, hence -1, and the zeroed
            // len says that no name follows the header.
            inotify_event overflow {};
            overflow.wd = -1;
            overflow.mask = IN_Q_OVERFLOW;
            // There is room for it: inotify's read fails with EINVAL if the next event does not
            // fit, and the read above succeeded.
            std::memcpy(buffer, &overflow, sizeof overflow);
            return sizeof overflow;
        };
        return std::make_unique<SystemDaemonHost>(
            std::make_unique<ApplicationRegistry>(ApplicationRegistry::DefaultApplicationDirs(), reader));
    }

    // The check of a fresh registry, which reads everything.
    static int32_t FullWalk()
    {
        // Made anew for each call and without the seam, so neither an earlier answer nor the
        // events mode can reach this count.
        SystemDaemonHost host;
        return Daemon(host).CountOfKelvoCoreClients();
    }
};

} // namespace

TEST_F(AWatchedClientCheck, CountsWhatAFullWalkCountsWhateverChanged)
{
    // The program and one entry that does not count are there before the host, so only Share()
    // exists when the watch begins. Local() and Flatpak() appear in later steps.
    Program("/opt/client/bin/client");
    Entry(Share() / "editor.desktop", "/opt/client/bin/client", "none");
    auto host = MakeWatchedHost();
    Daemon daemon(*host);

    const fs::path a = Share() / "a.desktop";
    // Each step starts from what the one before left in the scratch root, so the counts hold only
    // in this order; a step put in between shifts those after it.
    struct Step {
        const char* what;
        std::function<void()> change;
        int32_t count;
        Events events = Events::Delivered;
    };
    const Step steps[] = {
        { "nothing installed", [] {}, 0 },
        { "an entry added", [&] { Entry(a, "/opt/client/bin/client %u"); }, 1 },
        { "the entry changed, same size", [&] { Entry(a, "/opt/client/bin/client %u", "orvex-kelvo-core-clienX"); },
            0 },
        { "the entry changed back", [&] { Entry(a, "/opt/client/bin/client %u"); }, 1 },
        { "its program removed", [&] { fs::remove(sandbox.Under("/opt/client/bin/client")); }, 0 },
        { "its program restored", [&] { Program("/opt/client/bin/client"); }, 1 },
        { "its program no longer executable",
            [&] { fs::permissions(sandbox.Under("/opt/client/bin/client"), fs::perms(0644)); }, 0 },
        { "its program executable again",
            [&] { fs::permissions(sandbox.Under("/opt/client/bin/client"), fs::perms(0755)); }, 1 },
        { "a directory created after the start, its program found on PATH",
            [&] {
                // Outside the paths used so far, and found only by searching PATH. With a.desktop
                // the new entry makes 2.
                Program("/opt/bin/client-b");
                Entry(Local() / "b.desktop", "client-b %u");
            },
            2 },
        { "a copy in a new subdirectory", [&] { Entry(Share() / "vendor/c.desktop", "/opt/client/bin/client"); }, 3 },
        { "an unreachable first copy hides the second", [&] { Entry(Local() / "vendor-c.desktop", "/opt/gone/c"); },
            2 },
        { "the first copy's program appears", [&] { Program("/opt/gone/c"); }, 4 },
        { "the directory replaced",
            [&] {
                fs::rename(Share(), sandbox.Under("/usr/share/applications.old"));
                // The entry has the same name and text as before, but lies in a new directory
                // under the old path. It counts with b.desktop and vendor-c.desktop in Local(),
                // which makes 3.
                Entry(Share() / "a.desktop", "/opt/client/bin/client %u");
            },
            3 },
        { "an entry removed", [&] { fs::remove(Local() / "b.desktop"); }, 2 },
        { "a directory removed, with the one above it", [&] { fs::remove_all(sandbox.Under("/usr/local/share")); }, 1 },
        { "an entry linked from elsewhere",
            [&] {
                Entry(sandbox.Under("/var/lib/flatpak/app/f/export/f.desktop"), "/opt/client/bin/client");
                // The link cannot be made before its directory exists; create_symlink would throw.
                fs::create_directories(Flatpak());
                fs::create_symlink(sandbox.Under("/var/lib/flatpak/app/f/export/f.desktop"), Flatpak() / "f.desktop");
            },
            2 },
        { "the linked entry's file edited where it lies",
            [&] { Entry(sandbox.Under("/var/lib/flatpak/app/f/export/f.desktop"), "/opt/client/bin/client", "x"); },
            1 },
        { "an entry hard-linked from elsewhere",
            [&] {
                Entry(sandbox.Under("/srv/h.desktop"), "/opt/client/bin/client");
                // Both names share one inode. The next step relies on Entry writing into that
                // inode: a new file renamed over /srv/h.desktop would leave the old text under
                // this name, and the count at 2.
                fs::create_hard_link(sandbox.Under("/srv/h.desktop"), Share() / "h.desktop");
            },
            2 },
        { "the hard-linked entry edited through its other name",
            [&] { Entry(sandbox.Under("/srv/h.desktop"), "/opt/client/bin/client", "x"); }, 1 },
        { "a program on PATH reached through a link",
            [&] {
                Program("/opt/linked/real");
                fs::create_directories(sandbox.Under("/usr/bin"));
                // Only the link is on PATH; /opt/linked is not. Deleting the target in the next
                // step leaves the link dangling and takes the count from 2 back to 1.
                fs::create_symlink(sandbox.Under("/opt/linked/real"), sandbox.Under("/usr/bin/linked"));
                Entry(Share() / "l.desktop", "linked %u");
            },
            2 },
        { "the link's target deleted while the entry stays", [&] { fs::remove(sandbox.Under("/opt/linked/real")); },
            1 },
        { "an entry added while the watch's queue overflowed",
            [&] { Entry(Share() / "o.desktop", "/opt/client/bin/client"); }, 2, Events::Overflowed },
        { "after the overflow, changes are reported again", [&] { fs::remove(Share() / "o.desktop"); }, 1 },
        { "its program removed while the queue overflowed",
            [&] { fs::remove(sandbox.Under("/opt/client/bin/client")); }, 0, Events::Overflowed },
        { "its program restored", [&] { Program("/opt/client/bin/client"); }, 1 },
    };
    for (const Step& step : steps) {
        // Set before the change, and kept until the check has read the events.
        events = step.events;
        step.change();
        const int32_t watched = daemon.CountOfKelvoCoreClients();
        // The second check below must read normally, or an overflow would be reported to it as
        // well.
        events = Events::Delivered;
        // The full walk shows a stale cache; the written count shows a mistake that both
        // registries would share.
        EXPECT_EQ(watched, FullWalk()) << step.what;
        EXPECT_EQ(watched, step.count) << step.what;
        // Nothing changed in between, so this catches an answer that was right once but was stored
        // wrongly.
        EXPECT_EQ(daemon.CountOfKelvoCoreClients(), watched) << step.what << ", checked again";
    }
}

// The counterpart: were the watch to lose events silently, the check would
// keep its old answer, because it does not look at what it trusts.
TEST_F(AWatchedClientCheck, TrustsWhatItReadUntilAChangeIsReported)
{
    Program("/opt/client/bin/client");
    Entry(Share() / "a.desktop", "/opt/client/bin/client");
    auto host = MakeWatchedHost();
    Daemon daemon(*host);
    // This check fills the cache. Without it the registry would have nothing to trust, and the
    // rest would prove nothing.
    ASSERT_EQ(daemon.CountOfKelvoCoreClients(), 1);

    events = Events::Swallowed;
    fs::remove(Share() / "a.desktop");
    // The entry is gone, yet the old 1 stands, while the full walk on the next line finds 0.
    EXPECT_EQ(daemon.CountOfKelvoCoreClients(), 1);
    EXPECT_EQ(FullWalk(), 0);

    // The next reported change in that directory brings the truth back.
    events = Events::Delivered;
    // The new entry cannot count itself, and the swallowed events do not come back. The drop to 0
    // therefore shows that this event made the registry read the directory again and miss
    // a.desktop.
    Entry(Share() / "b.desktop", "/opt/client/bin/client", "none");
    EXPECT_EQ(daemon.CountOfKelvoCoreClients(), 0);
}
