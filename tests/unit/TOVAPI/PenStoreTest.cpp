// The pen store's file: its schema version, and a store from a newer service.
#include "PenStore.h"
#include "Sandbox.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <tuple>

using namespace OrvexTOV;

namespace {

TEST(APenStore, CarriesItsSchemaVersionAndRefusesANewerOne)
{
    OrvexTest::Sandbox sandbox;
    const auto path = sandbox.Under("/var/lib/orvex/pens.sqlite");
    std::string error;
    {
        // The block ends this store's life before the file is opened directly through SQLite
        // below.
        PenStore store;
        ASSERT_TRUE(store.Open(path, error)) << error;
        PenRecord pen;
        pen.serial = "O'Brien\"; DROP TABLE pens; --"; // only ever a bound value
        ASSERT_TRUE(store.InsertPen(pen, error)) << error;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // user_version is an integer that SQLite keeps in the database file for the application's own
    // use; it is read here without going through PenStore.
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), PenStore::SchemaVersion);
    // The statement has to be finalized first: sqlite3_close refuses with SQLITE_BUSY while one is
    // still open.
    sqlite3_finalize(statement);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    PenStore store;
    EXPECT_FALSE(store.Open(path, error));
    EXPECT_EQ(error, "pen store " + path.string() + " has schema version 99, newer than this service's 1");
}

TEST(APenStore, KeepsEveryFieldOfAPen)
{
    OrvexTest::Sandbox sandbox;
    const auto path = sandbox.Under("/var/lib/orvex/pens.sqlite");
    std::string error;
    // The numbers and texts differ from one another, so two columns mixed up on the way would
    // show. usb keeps its default while the other flags are set, and pid takes the largest 16-bit
    // value.
    PenRecord pen;
    pen.serial = "S";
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
    {
        PenStore store;
        ASSERT_TRUE(store.Open(path, error)) << error;
        // The test sets no id itself. PutObject and the comparison after reopening use pen.id as
        // it stands after this insert, so the insert has to come first.
        ASSERT_TRUE(store.InsertPen(pen, error)) << error;
        ASSERT_TRUE(store.PutObject(pen.id, "o", false, std::string("\0x", 2), error)) << error;
    }
    PenStore store;
    ASSERT_TRUE(store.Open(path, error)) << error;
    std::vector<PenRecord> pens;
    ASSERT_TRUE(store.LoadPens(pens, error)) << error;
    ASSERT_EQ(pens.size(), 1u);
    const PenRecord& loaded = pens[0];
    // Both lists must name the same fields in the same order. A field added to PenRecord goes
    // unchecked until it stands in both.
    EXPECT_EQ(std::tie(loaded.id, loaded.serial, loaded.pid, loaded.vid, loaded.penId, loaded.firmware, loaded.name,
                  loaded.address, loaded.penType, loaded.usb, loaded.bluetooth, loaded.streaming, loaded.detachedOnce,
                  loaded.protectionEnabled, loaded.locked, loaded.hint, loaded.passwordHash, loaded.options),
        std::tie(pen.id, pen.serial, pen.pid, pen.vid, pen.penId, pen.firmware, pen.name, pen.address, pen.penType,
            pen.usb, pen.bluetooth, pen.streaming, pen.detachedOnce, pen.protectionEnabled, pen.locked, pen.hint,
            pen.passwordHash, pen.options));
    const auto object = store.GetObject(pen.id, "o", true, error);
    ASSERT_TRUE(object.has_value()) << error;
    EXPECT_EQ(object->content, std::string("\0x", 2));
    // Forgetting takes the objects along.
    ASSERT_TRUE(store.DeletePen(pen.id, error)) << error;
    // An object that does not exist gives nullopt with an empty error, which is how a caller tells
    // it from a failed read.
    EXPECT_FALSE(store.GetObject(pen.id, "o", false, error).has_value());
    EXPECT_TRUE(error.empty()) << error;
}

} // namespace
