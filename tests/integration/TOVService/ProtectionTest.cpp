// Password protection of a pen through the pen access library: the state
// machine, wrong passwords and the temporary block.
#include "PenWorld.h"

#include <thread>

using namespace PenWorld;

namespace {

// Fixture with one emulated pen, SAFE, seen from two sides: pen_ is the emulator's handle, used to
// attach and detach it, and handle_ is the library's handle for the same pen, used for every
// protection call.
class AProtectedPen : public HostedService {
protected:
    void SetUp() override
    {
        HostedService::SetUp();
        emulator_ = std::make_unique<Emulator>();
        pen_ = emulator_->CreatePen("SAFE");
        // The pen is attached before the manager is made, so the manager's first listing already
        // holds it and at(0) needs no wait for an event.
        ASSERT_EQ(OrvexPenEmulatorPenAttach(pen_, OrvexPenEmulatorPenConnectionTypeUSB), 0);
        manager_ = std::make_unique<Manager>();
        handle_ = manager_->Pens().at(0);
    }

    // "enabled/locked" as the library reports them.
    std::string State()
    {
        bool enabled = false, locked = false;
        EXPECT_EQ(PenLibraryPenProtectionIsEnabled(handle_, &enabled), 0);
        EXPECT_EQ(PenLibraryPenProtectionIsLocked(handle_, &locked), 0);
        return std::string(enabled ? "protected" : "unprotected") + (locked ? ", locked" : "");
    }

    // Takes the pen's only connection away and brings it back by another. It expects the pen to be
    // attached by USB alone; with a second connection the pen would never be gone.
    void Reattach()
    {
        ASSERT_EQ(OrvexPenEmulatorPenDetach(pen_, OrvexPenEmulatorPenConnectionTypeUSB), 0);
        ASSERT_EQ(OrvexPenEmulatorPenAttach(pen_, OrvexPenEmulatorPenConnectionTypeBluetooth), 0);
    }

    // Members are destroyed in reverse order, so the manager goes before the emulator that
    // supplies its pen.
    std::unique_ptr<Emulator> emulator_;
    OrvexPenEmulatorPenHandle pen_ = 0;
    std::unique_ptr<Manager> manager_;
    unsigned int handle_ = 0;
};

TEST_F(AProtectedPen, LocksOnEveryReturnAndOpensOnlyToItsPassword)
{
    EXPECT_EQ(State(), "unprotected");
    EXPECT_EQ(PenLibraryPenProtectionUnlock(handle_, "x"), 1);
    EXPECT_EQ(Details(PenLibraryGetLastErrorDetails()), "pen 'SAFE' is not protected");

    ASSERT_EQ(PenLibraryPenProtectionSetPassword(handle_, "s3cret", "the usual"), 0);
    EXPECT_EQ(State(), "protected");
    EXPECT_EQ(Manager::Text(PenLibraryPenProtectionGetPasswordHint, handle_), "the usual");
    // A standing password cannot be overwritten by setting another one: replacing it goes through
    // ChangePassword, which asks for the old one.
    EXPECT_EQ(PenLibraryPenProtectionSetPassword(handle_, "other", ""), 1);

    // Still attached by another connection: no lock. Every connection gone and back: locked.
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen_, OrvexPenEmulatorPenConnectionTypeBluetooth), 0);
    // Bluetooth was attached first, so the pen keeps one connection throughout. Detaching USB
    // before that would count as leaving and would lock it.
    ASSERT_EQ(OrvexPenEmulatorPenDetach(pen_, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    EXPECT_EQ(State(), "protected");
    ASSERT_EQ(OrvexPenEmulatorPenDetach(pen_, OrvexPenEmulatorPenConnectionTypeBluetooth), 0);
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen_, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    handle_ = manager_->Pens().at(0);
    EXPECT_EQ(State(), "protected, locked");
    // The lock is more than a flag: a locked pen refuses streaming, and the same call succeeds
    // below once the pen is unlocked.
    EXPECT_EQ(PenLibraryPenStreamingSetEnabled(handle_, true), PEN_LIBRARY_ERR_PEN_ACCESS_DENIED);

    // The whole test gives three wrong passwords, fewer than the five that bring the block, so
    // each one is answered as wrong and not as blocked.
    EXPECT_EQ(PenLibraryPenProtectionUnlock(handle_, "wrong"), PEN_LIBRARY_ERR_PEN_ACCESS_DENIED);
    EXPECT_EQ(Details(PenLibraryGetLastErrorDetails()), "wrong password for pen 'SAFE'");
    EXPECT_EQ(State(), "protected, locked");
    EXPECT_EQ(PenLibraryPenProtectionUnlock(handle_, "s3cret"), 0);
    EXPECT_EQ(State(), "protected");
    EXPECT_EQ(PenLibraryPenStreamingSetEnabled(handle_, true), 0);

    // Change checks the old password; clear checks the current one.
    EXPECT_EQ(
        PenLibraryPenProtectionChangePassword(handle_, "wrong", "n3w", "new hint"), PEN_LIBRARY_ERR_PEN_ACCESS_DENIED);
    ASSERT_EQ(PenLibraryPenProtectionChangePassword(handle_, "s3cret", "n3w", "new hint"), 0);
    EXPECT_EQ(Manager::Text(PenLibraryPenProtectionGetPasswordHint, handle_), "new hint");
    // This password was right until the change above, so its refusal shows that the new one
    // replaced it.
    EXPECT_EQ(PenLibraryPenProtectionClearPassword(handle_, "s3cret"), PEN_LIBRARY_ERR_PEN_ACCESS_DENIED);
    ASSERT_EQ(PenLibraryPenProtectionClearPassword(handle_, "n3w"), 0);
    EXPECT_EQ(State(), "unprotected");
    Reattach();
    handle_ = manager_->Pens().at(0);
    EXPECT_EQ(State(), "unprotected");
}

TEST_F(AProtectedPen, BlocksForAWhileAfterFiveWrongPasswordsInARow)
{
    // Setting a password leaves the pen unlocked, yet Unlock still checks what it is given, so
    // attempts can be counted without detaching the pen.
    ASSERT_EQ(PenLibraryPenProtectionSetPassword(handle_, "right", ""), 0);
    // A right password in between starts the count afresh.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(PenLibraryPenProtectionUnlock(handle_, "wrong"), PEN_LIBRARY_ERR_PEN_ACCESS_DENIED) << i;
    ASSERT_EQ(PenLibraryPenProtectionUnlock(handle_, "right"), 0);
    // Had the four earlier failures still counted, the first of these would be the fifth and the
    // second would already report a block. The fifth failure itself is still answered as a wrong
    // password; only the calls after it are blocked.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(PenLibraryPenProtectionUnlock(handle_, "wrong"), PEN_LIBRARY_ERR_PEN_ACCESS_DENIED) << i;

    // Blocked: even the right password is not looked at.
    EXPECT_EQ(PenLibraryPenProtectionUnlock(handle_, "right"), PEN_LIBRARY_ERR_TEMPORARY_BLOCKED);
    // The time left is told in whole seconds: a little under 1.5 s reads as 2.
    EXPECT_EQ(
        Details(PenLibraryGetLastErrorDetails()), "pen 'SAFE' is blocked for 2 more seconds after 5 wrong passwords");
    // The block covers the other calls that check a password too, so they offer no way round it.
    EXPECT_EQ(PenLibraryPenProtectionClearPassword(handle_, "right"), PEN_LIBRARY_ERR_TEMPORARY_BLOCKED);
    EXPECT_EQ(PenLibraryPenProtectionChangePassword(handle_, "right", "x", ""), PEN_LIBRARY_ERR_TEMPORARY_BLOCKED);

    // The test service blocks for 1.5 s instead of 30 s.
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(PenLibraryPenProtectionUnlock(handle_, "right"), 0);
    // The count starts afresh after a block.
    EXPECT_EQ(PenLibraryPenProtectionUnlock(handle_, "wrong"), PEN_LIBRARY_ERR_PEN_ACCESS_DENIED);
    // With the old count still standing, the wrong password just before would have blocked the pen
    // again and this call would fail.
    EXPECT_EQ(PenLibraryPenProtectionUnlock(handle_, "right"), 0);
}

TEST_F(AProtectedPen, KeepsOnlyAHashOfThePassword)
{
    ASSERT_EQ(PenLibraryPenProtectionSetPassword(handle_, "PlainTextSecret", "hint"), 0);
    // The service is stopped first, so nothing writes to the store while its files are read.
    StopService();
    std::string store;
    // SQLite may keep recent commits in the write-ahead log beside the database, so the main file
    // alone could miss the password's row. The log can be absent after a close, hence the check
    // that the path exists.
    for (const char* suffix : { "", "-wal" }) {
        const auto path = sandbox_.Under(std::string("/var/lib/orvex/pens.sqlite") + suffix);
        if (std::filesystem::exists(path))
            store += OrvexTest::Sandbox::ReadFile(path);
    }
    EXPECT_EQ(store.find("PlainTextSecret"), std::string::npos);
    // Keeps the check above from passing on an empty or wrong file: the hash must be there where
    // the plain text is not.
    EXPECT_NE(store.find("$argon2id$"), std::string::npos);
    const auto permissions = std::filesystem::status(sandbox_.Under("/var/lib/orvex/pens.sqlite")).permissions();
    // The mask keeps the nine read, write and execute bits, so the mode must be exactly 0600:
    // nothing for the group or others.
    EXPECT_EQ(permissions & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

} // namespace
