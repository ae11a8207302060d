// The pen store's file: its schema version, a store from a newer service, and
// reads that go on while a change waits to be written.
#include "PenStore.h"
#include "Sandbox.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>

using namespace OrvexTOV;
using namespace std::chrono_literals;

namespace {

// Runs PenStore on a database file inside a Sandbox and checks what lasts there, partly by closing
// and reopening the store and partly through a plain SQLite connection to the same file. That
// second connection plays the outside world: it reads or alters the schema version, holds the
// write lock, or builds an older store by hand. A pen has to be inserted before its objects,
// because InsertPen puts the new id into the record and the later calls use that id.
TEST(APenStore, CarriesItsSchemaVersionAndRefusesANewerOne)
{
    OrvexTest::Sandbox sandbox;
    const auto path = sandbox.Under("/var/lib/orvex/pens.sqlite");
    std::string error;
    {
        // The block closes the store before the file is opened by other means.
        PenStore store;
        ASSERT_TRUE(store.Open(path, error)) << error;
        PenRecord pen;
        pen.serial = "O'Brien\"; DROP TABLE pens; --"; // only ever a bound value
        ASSERT_TRUE(store.InsertPen(pen, error)) << error;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // SQLite keeps user_version in the database file itself, so another connection sees what the
    // store wrote.
    EXPECT_EQ(sqlite3_column_int(statement, 0), PenStore::SchemaVersion);
    sqlite3_finalize(statement);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    PenStore store;
    EXPECT_FALSE(store.Open(path, error));
    // The number 2 is spelled out, so raising SchemaVersion means changing this text too.
    EXPECT_EQ(error, "pen store " + path.string() + " has schema version 99, newer than this service's 2");
}

TEST(APenStore, KeepsEveryFieldOfAPen)
{
    OrvexTest::Sandbox sandbox;
    const auto path = sandbox.Under("/var/lib/orvex/pens.sqlite");
    std::string error;
    PenRecord pen;
    pen.serial = "S";
    // The largest value 16 bits hold; stored as a signed 16-bit number it would come back as -1.
    pen.pid = 65535;
    pen.vid = 1;
    pen.penId = "id";
    pen.firmware = "fw";
    pen.name = "name";
    pen.address = "02:00:00:00:00:01";
    pen.penType = 3;
    pen.bluetooth = pen.streaming = pen.detachedOnce = pen.protectionEnabled = pen.locked = true;
    pen.hint = "hint";
    pen.passwordHash = "$argon2id$...";
    pen.options = 0x1ff;
    pen.owner = 65534;
    {
        // Ending this scope destroys the first store, so the values compared below come from the
        // file and not from its memory.
        PenStore store;
        ASSERT_TRUE(store.Open(path, error)) << error;
        ASSERT_TRUE(store.InsertPen(pen, error)) << error;
        ASSERT_TRUE(store.PutObject(pen.id, "o", false, std::string("\0x", 2), error)) << error;
    }
    PenStore store;
    ASSERT_TRUE(store.Open(path, error)) << error;
    std::vector<PenRecord> pens;
    std::vector<uint32_t> forgotten;
    ASSERT_TRUE(store.LoadPens(pens, forgotten, error)) << error;
    EXPECT_TRUE(forgotten.empty());
    ASSERT_EQ(pens.size(), 1u);
    const PenRecord& loaded = pens[0];
    // A field added to PenRecord must be added to both lists, in the same place, or its loss goes
    // unnoticed. storedBytes is left out because the record inserted never had it set; it is
    // checked on its own.
    EXPECT_EQ(
        std::tie(loaded.id, loaded.serial, loaded.pid, loaded.vid, loaded.penId, loaded.firmware, loaded.name,
            loaded.address, loaded.penType, loaded.usb, loaded.bluetooth, loaded.streaming, loaded.detachedOnce,
            loaded.protectionEnabled, loaded.locked, loaded.hint, loaded.passwordHash, loaded.options, loaded.owner),
        std::tie(pen.id, pen.serial, pen.pid, pen.vid, pen.penId, pen.firmware, pen.name, pen.address, pen.penType,
            pen.usb, pen.bluetooth, pen.streaming, pen.detachedOnce, pen.protectionEnabled, pen.locked, pen.hint,
            pen.passwordHash, pen.options, pen.owner));
    // Counted from the pen's objects: the only one holds two bytes, a NUL and an x.
    EXPECT_EQ(loaded.storedBytes, 2u);
    const auto object = store.GetObject(pen.id, "o", true, error);
    ASSERT_TRUE(object.has_value()) << error;
    // The length is given because a string built from the bare literal would stop at the leading
    // NUL and be empty.
    EXPECT_EQ(object->content, std::string("\0x", 2));
    EXPECT_EQ(object->size, 2u);
    // Forgetting takes the objects along.
    ASSERT_TRUE(store.ForgetPen(pen.id, error)) << error;
    ASSERT_TRUE(store.PurgePen(pen.id, error)) << error;
    // An absent object is no failure: the result is empty and so is the error, which lets a caller
    // tell it from a read that went wrong.
    EXPECT_FALSE(store.GetObject(pen.id, "o", false, error).has_value());
    EXPECT_TRUE(error.empty()) << error;
}

// A store of schema version 1 (no owners) opens as version 2: its pens belong
// to root, and it gives the space of forgotten pens back from then on.
// A change waiting for the disk (here: for another connection's write lock,
// as long as the busy timeout allows) holds the writing connection; reads of
// objects go on beside it and see what was committed before.
TEST(APenStore, ReadsObjectsWhileAChangeWaitsToBeWritten)
{
    OrvexTest::Sandbox sandbox;
    const auto path = sandbox.Under("/var/lib/orvex/pens.sqlite");
    std::string error;
    PenStore store;
    ASSERT_TRUE(store.Open(path, error)) << error;
    PenRecord pen;
    pen.serial = "P";
    ASSERT_TRUE(store.InsertPen(pen, error)) << error;
    // Committed before the lock is taken, so this is the state the reads below must see.
    ASSERT_TRUE(store.PutObject(pen.id, "o", true, "{}", error)) << error;

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, and SQLite allows one writer per database.
    // Until the COMMIT below, the store's own write has to wait.
    ASSERT_EQ(
        sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE pens SET name = 'held'", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> written { false };
    // The thread has its own error string, since the main thread uses the outer one for its reads
    // meanwhile. It refers to locals of this test, so it must be joined before they go.
    std::thread change([&] {
        std::string changeError;
        EXPECT_TRUE(store.PutObject(pen.id, "big", false, std::string(1u << 20, 'b'), changeError)) << changeError;
        written = true;
    });
    std::this_thread::sleep_for(200ms); // the change is waiting by now (else the reads below prove less)

    const auto object = store.GetObject(pen.id, "o", true, error);
    std::vector<ObjectSummary> objects;
    const bool listed = store.ListObjects(pen.id, objects, error);
    // Checked after both reads have returned: still false means that they finished while the
    // change was held up.
    EXPECT_FALSE(written) << "the reads waited for the change";
    ASSERT_TRUE(object.has_value()) << error;
    EXPECT_EQ(object->content, "{}");
    ASSERT_TRUE(listed) << error;
    // The waiting object "big" must not be listed yet.
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].name, "o");

    // The lock has to go before the join; the other way round, the change would wait for a lock
    // that this thread still holds, until the busy timeout ends it.
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    change.join();
    EXPECT_TRUE(written);
    const auto big = store.GetObject(pen.id, "big", false, error);
    ASSERT_TRUE(big.has_value()) << error;
    EXPECT_EQ(big->size, 1u << 20);
}

TEST(APenStore, MigratesAVersion1StoreWhosePensBelongToRoot)
{
    OrvexTest::Sandbox sandbox;
    const auto path = sandbox.Under("/var/lib/orvex/pens.sqlite");
    // sqlite3_open creates a missing file but not missing directories.
    std::filesystem::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The old layout is written out by hand, without an owner column, so the test does not follow
    // later changes to the store's schema. The object of 2000000 bytes makes the space given back
    // large enough to measure.
    ASSERT_EQ(sqlite3_exec(db, R"sql(
        PRAGMA journal_mode = WAL;
        CREATE TABLE pens (id INTEGER PRIMARY KEY AUTOINCREMENT, serial TEXT NOT NULL UNIQUE,
            pid INTEGER NOT NULL, vid INTEGER NOT NULL, pen_id TEXT NOT NULL, firmware TEXT NOT NULL,
            name TEXT NOT NULL, address TEXT NOT NULL, pen_type INTEGER NOT NULL,
            usb INTEGER NOT NULL DEFAULT 0, bluetooth INTEGER NOT NULL DEFAULT 0,
            streaming INTEGER NOT NULL DEFAULT 0, detached_once INTEGER NOT NULL DEFAULT 0,
            protection_enabled INTEGER NOT NULL DEFAULT 0, locked INTEGER NOT NULL DEFAULT 0,
            hint TEXT NOT NULL DEFAULT '', password_hash TEXT NOT NULL DEFAULT '',
            options INTEGER NOT NULL DEFAULT 0);
        CREATE TABLE objects (pen INTEGER NOT NULL REFERENCES pens(id) ON DELETE CASCADE,
            name TEXT NOT NULL, json INTEGER NOT NULL, content BLOB NOT NULL,
            can_read INTEGER NOT NULL DEFAULT 1, can_write INTEGER NOT NULL DEFAULT 1,
            can_remove INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (pen, name));
        INSERT INTO pens (serial, pid, vid, pen_id, firmware, name, address, pen_type)
            VALUES ('OLD', 1, 2, 'EMU-OLD', '1.0.0', 'Emulated Pen OLD', '02:00:00:00:00:00', 3);
        INSERT INTO objects (pen, name, json, content) VALUES (1, 'big', 0, zeroblob(2000000));
        PRAGMA user_version = 1;)sql",
                  nullptr, nullptr, nullptr),
        SQLITE_OK);
    // Closing the last connection moves the write-ahead log into the main file, so the store
    // starts from a complete database.
    sqlite3_close(db);

    std::string error;
    PenStore store;
    ASSERT_TRUE(store.Open(path, error)) << error;
    std::vector<PenRecord> pens;
    std::vector<uint32_t> forgotten;
    ASSERT_TRUE(store.LoadPens(pens, forgotten, error)) << error;
    ASSERT_EQ(pens.size(), 1u);
    EXPECT_EQ(pens[0].serial, "OLD");
    // The old table had no owner to carry over; 0 is root's uid.
    EXPECT_EQ(pens[0].owner, 0u);
    EXPECT_EQ(pens[0].storedBytes, 2000000u);

    const auto sizeOnDisk = [&] { return std::filesystem::file_size(path); };
    // Taken after opening, so whatever the migration did to the file's size is already in the
    // figure.
    const auto before = sizeOnDisk();
    ASSERT_TRUE(store.ForgetPen(pens[0].id, error)) << error;
    // The serial is free at once, and a stop before the purge leaves a pen to purge at the next load.
    PenRecord again = pens[0];
    // The copy still carries the old id; InsertPen replaces it, which the comparison with the
    // loaded pen confirms.
    ASSERT_TRUE(store.InsertPen(again, error)) << error;
    ASSERT_TRUE(store.LoadPens(pens, forgotten, error)) << error;
    ASSERT_EQ(forgotten.size(), 1u);
    // The list held one pen before this load and holds one after it, so LoadPens replaces the
    // contents and does not append.
    ASSERT_EQ(pens.size(), 1u);
    EXPECT_EQ(pens[0].id, again.id);
    ASSERT_TRUE(store.PurgePen(forgotten[0], error)) << error;
    // More than 1500000 of the object's 2000000 bytes must leave the file; the rest is margin for
    // pages still in use.
    EXPECT_LT(sizeOnDisk(), before - 1500000) << "the freed pages go back to the file system";
    // Purging also ends the pen's place among the forgotten, so the next load has nothing left to
    // purge.
    ASSERT_TRUE(store.LoadPens(pens, forgotten, error)) << error;
    EXPECT_TRUE(forgotten.empty());
}

} // namespace
