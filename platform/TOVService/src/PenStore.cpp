#include "PenStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <system_error>

namespace OrvexTOV {

namespace {

// A prepared statement that finalizes itself.
class Statement {
public:
    // A failed prepare leaves stmt_ null and Ok() false, so callers test Ok() before they bind or
    // step. Only the first statement in `sql` is compiled; scripts of several go through Exec.
    Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
    ~Statement() { sqlite3_finalize(stmt_); }
    // A copy would finalize the same statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return ok_; }
    sqlite3_stmt* get() const { return stmt_; }
    void Bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
    void Bind(int index, const std::string& text)
    {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    // The bytes must outlive the statement: SQLite takes no copy of them.
    void BindBlob(int index, std::string_view bytes)
    {
        // A zero-length blob, not NULL, for an empty object.
        sqlite3_bind_blob(
            stmt_, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    }
    std::string_view Blob(int column) const
    {
        const auto* blob = sqlite3_column_blob(stmt_, column);
        const int size = sqlite3_column_bytes(stmt_, column);
        return blob == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(blob), size);
    }
    int Step() { return sqlite3_step(stmt_); }
    int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string Text(int column) const
    {
        const auto* text = sqlite3_column_blob(stmt_, column);
        const int size = sqlite3_column_bytes(stmt_, column);
        return text == nullptr ? std::string() : std::string(static_cast<const char*>(text), size);
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
};

// AUTOINCREMENT keeps a deleted pen's id from being given out again, so an old handle cannot come
// to mean a new pen. The version is set in the same script, and so commits or rolls back together
// with the tables. ON DELETE CASCADE works only while foreign_keys is on, which Open sets.
constexpr const char* CreateSchema = R"sql(
CREATE TABLE pens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    serial TEXT NOT NULL UNIQUE,
    pid INTEGER NOT NULL,
    vid INTEGER NOT NULL,
    pen_id TEXT NOT NULL,
    firmware TEXT NOT NULL,
    name TEXT NOT NULL,
    address TEXT NOT NULL,
    pen_type INTEGER NOT NULL,
    usb INTEGER NOT NULL DEFAULT 0,
    bluetooth INTEGER NOT NULL DEFAULT 0,
    streaming INTEGER NOT NULL DEFAULT 0,
    detached_once INTEGER NOT NULL DEFAULT 0,
    protection_enabled INTEGER NOT NULL DEFAULT 0,
    locked INTEGER NOT NULL DEFAULT 0,
    hint TEXT NOT NULL DEFAULT '',
    password_hash TEXT NOT NULL DEFAULT '',
    options INTEGER NOT NULL DEFAULT 0,
    owner INTEGER NOT NULL DEFAULT 0,
    forgotten INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE objects (
    pen INTEGER NOT NULL REFERENCES pens(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    json INTEGER NOT NULL,
    content BLOB NOT NULL,
    can_read INTEGER NOT NULL DEFAULT 1,
    can_write INTEGER NOT NULL DEFAULT 1,
    can_remove INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (pen, name)
);
PRAGMA user_version = 2;
)sql";

// Version 1 to 2. auto_vacuum takes effect with the VACUUM that follows.
constexpr const char* MigrateFrom1 = R"sql(
ALTER TABLE pens ADD COLUMN owner INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pens ADD COLUMN forgotten INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 2;
)sql";

// The order is a contract with BindPen and LoadPens. A column's place in this list is its
// parameter number and, since LoadPens selects id ahead of the list, its result column too: hint
// is 15th, bound as 15 and read with Text(15). A new column belongs at the end, and moves the byte
// count that LoadPens reads after it.
constexpr const char* PenColumns
    = "serial, pid, vid, pen_id, firmware, name, address, pen_type, usb, bluetooth, streaming, detached_once, "
      "protection_enabled, locked, hint, password_hash, options, owner";

// Fills parameters 1 to 18 for both the insert and the update. The id is left out: the insert has
// none yet, and UpdatePen binds it as 19. storedBytes is left out too, because it is computed from
// the objects.
void BindPen(Statement& s, const PenRecord& pen)
{
    s.Bind(1, pen.serial);
    s.Bind(2, pen.pid);
    s.Bind(3, pen.vid);
    s.Bind(4, pen.penId);
    s.Bind(5, pen.firmware);
    s.Bind(6, pen.name);
    s.Bind(7, pen.address);
    s.Bind(8, static_cast<int64_t>(pen.penType));
    s.Bind(9, pen.usb);
    s.Bind(10, pen.bluetooth);
    s.Bind(11, pen.streaming);
    s.Bind(12, pen.detachedOnce);
    s.Bind(13, pen.protectionEnabled);
    s.Bind(14, pen.locked);
    s.Bind(15, pen.hint);
    s.Bind(16, pen.passwordHash);
    s.Bind(17, static_cast<int64_t>(pen.options));
    s.Bind(18, static_cast<int64_t>(pen.owner));
}

} // namespace

// Lends a reading connection for the life of one read.
class PenStore::Lent {
public:
    explicit Lent(PenStore& store)
        : store_(store)
        , db_(store.LendReader())
    {
    }
    ~Lent() { store_.GiveBack(db_); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

    sqlite3* get() const { return db_; }

private:
    PenStore& store_;
    sqlite3* const db_;
};

PenStore::~PenStore() { Close(); }

void PenStore::Close()
{
    CloseReaders();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void PenStore::CloseReaders()
{
    std::lock_guard lock(readersMutex_);
    for (sqlite3* reader : idleReaders_)
        sqlite3_close_v2(reader);
    idleReaders_.clear();
}

sqlite3* PenStore::LendReader()
{
    {
        std::lock_guard lock(readersMutex_);
        if (!idleReaders_.empty()) {
            sqlite3* reader = idleReaders_.back();
            idleReaders_.pop_back();
            return reader;
        }
    }
    // Opened after the writing connection made the store a WAL store: a
    // reader neither waits for a change being written nor holds one up.
    sqlite3* reader = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) == SQLITE_OK
        && sqlite3_busy_timeout(reader, 5000) == SQLITE_OK
        && sqlite3_exec(reader, "PRAGMA query_only = ON", nullptr, nullptr, nullptr) == SQLITE_OK)
        return reader;
    sqlite3_close_v2(reader);
    return db_;
}

void PenStore::GiveBack(sqlite3* db)
{
    if (db == db_)
        return;
    std::lock_guard lock(readersMutex_);
    idleReaders_.push_back(db);
}

std::string PenStore::Failure(const char* what) const { return Failure(what, db_); }

std::string PenStore::Failure(const char* what, sqlite3* db) const
{
    return std::string(what) + " in pen store " + path_.string() + ": " + sqlite3_errmsg(db);
}

// Runs the statements in `sql` one after the other and stops at the first that fails; rows they
// return are dropped. Earlier statements stay in effect unless the caller opened a transaction
// around them.
bool PenStore::Exec(const char* sql, std::string& error)
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "pen store " + path_.string() + ": " + (message != nullptr ? message : sqlite3_errmsg(db_));
        // SQLite allocated the message, so it must be freed by SQLite; a null pointer is accepted.
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Closes the store open before, if there is one, then makes this one ready for use. Each failure
// after the connection is opened closes it again, so the object is never left with a half-prepared
// database.
bool PenStore::Open(const std::filesystem::path& path, std::string& error)
{
    Close();
    path_ = path;
    std::error_code ec;
    // A directory that already exists is not an error here.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        error = "cannot create " + path.parent_path().string() + ": " + ec.message();
        return false;
    }
    // The store holds password hashes: readable by the service only. Create it
    // with that mode before SQLite opens it (its journal files follow the mode).
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open pen store " + path.string() + ": " + std::generic_category().message(errno);
        return false;
    }
    ::close(fd);

    // No create flag is needed, as the file exists by now and SQLite takes an empty file for an
    // empty database. FULLMUTEX serializes the calls on the connection, which lets several threads
    // share it.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed; it is null only when there was no memory for it.
        error = "cannot open pen store " + path.string() + ": "
            + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
        Close();
        return false;
    }
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // auto_vacuum first: it only takes effect on a store that has no table yet.
    const std::string pragmas = "PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL; "
                                "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA journal_size_limit = "
        + std::to_string(JournalSizeLimit) + ";";
    // foreign_keys is a setting of the connection and not of the file, so it has to be set on
    // every open. With WAL, synchronous = FULL syncs the log at each commit, so a committed change
    // survives a power loss.
    if (!Exec(pragmas.c_str(), error)) {
        Close();
        return false;
    }

    int version = -1;
    {
        // The inner scope finalizes this query before the schema work: VACUUM in Migrate fails
        // while another statement on the connection is still active.
        Statement s(db_, "PRAGMA user_version");
        if (!s.Ok() || s.Step() != SQLITE_ROW) {
            error = "cannot read the schema version of pen store " + path.string() + ": " + sqlite3_errmsg(db_);
            Close();
            return false;
        }
        version = static_cast<int>(s.Int(0));
    }
    // SQLite reports 0 for a database whose version was never set, which is a new store. The whole
    // schema goes into one transaction, so a stop halfway leaves version 0 and the next open
    // starts again.
    if (version == 0) {
        if (!Exec("BEGIN IMMEDIATE", error))
            return Close(), false;
        if (!Exec(CreateSchema, error)) {
            // The rollback gets a string of its own, so the error that caused it is the one the
            // caller sees.
            std::string ignored;
            Exec("ROLLBACK", ignored);
            Close();
            return false;
        }
        if (!Exec("COMMIT", error))
            return Close(), false;
    } else if (version > SchemaVersion) {
        // A later schema may hold columns or meanings this code does not know, so the store is
        // refused and left as it is.
        error = "pen store " + path.string() + " has schema version " + std::to_string(version)
            + ", newer than this service's " + std::to_string(SchemaVersion);
        Close();
        return false;
    } else if (version < SchemaVersion && !Migrate(version, error)) {
        Close();
        return false;
    }
    return true;
}

// Steps an older store up to the current schema. From version 1, the existing pens get owner 0 and
// forgotten 0, so LoadPens still returns them as live pens. Any version without a branch here is
// an error and changes nothing.
bool PenStore::Migrate(int version, std::string& error)
{
    if (version == 1) {
        if (!Exec("BEGIN IMMEDIATE", error))
            return false;
        if (!Exec(MigrateFrom1, error)) {
            std::string ignored;
            Exec("ROLLBACK", ignored);
            return false;
        }
        // The commit has to come before VACUUM, which SQLite refuses to run inside a transaction.
        if (!Exec("COMMIT", error))
            return false;
        // Switches the older store to incremental auto-vacuum; once.
        return Exec("VACUUM", error);
    }
    error = "pen store " + path_.string() + " has unknown schema version " + std::to_string(version);
    return false;
}

void PenStore::ReleaseMemory()
{
    if (db_ != nullptr)
        sqlite3_db_release_memory(db_);
    std::lock_guard lock(readersMutex_);
    for (sqlite3* reader : idleReaders_)
        sqlite3_db_release_memory(reader);
}

// Splits the table in two: whole records of live pens, and bare ids of the pens marked as
// forgotten, which the caller passes to PurgePen. After a failure the vectors may be partly filled
// and must not be used.
bool PenStore::LoadPens(std::vector<PenRecord>& pens, std::vector<uint32_t>& forgotten, std::string& error)
{
    forgotten.clear();
    {
        Statement s(db_, "SELECT id FROM pens WHERE forgotten != 0 ORDER BY id");
        if (!s.Ok()) {
            error = Failure("cannot read pens");
            return false;
        }
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW)
            forgotten.push_back(static_cast<uint32_t>(s.Int(0)));
        // The loop ends on an error as well as at the end of the rows. Without this test a read
        // that broke off would pass for a shorter list.
        if (rc != SQLITE_DONE) {
            error = Failure("cannot read pens");
            return false;
        }
    }
    // The subquery adds up the pen's object sizes, so two objects of 100 and 28 bytes give 128.
    // sum() is NULL when there are no rows, and coalesce turns that into 0 for a pen without
    // objects.
    Statement s(db_,
        (std::string("SELECT id, ") + PenColumns
            + ", (SELECT coalesce(sum(length(content)), 0) FROM objects WHERE objects.pen = pens.id)"
              " FROM pens WHERE forgotten = 0 ORDER BY id")
            .c_str());
    if (!s.Ok()) {
        error = Failure("cannot read pens");
        return false;
    }
    pens.clear();
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
        PenRecord pen;
        pen.id = static_cast<uint32_t>(s.Int(0));
        pen.serial = s.Text(1);
        pen.pid = static_cast<uint16_t>(s.Int(2));
        pen.vid = static_cast<uint16_t>(s.Int(3));
        pen.penId = s.Text(4);
        pen.firmware = s.Text(5);
        pen.name = s.Text(6);
        pen.address = s.Text(7);
        pen.penType = static_cast<uint32_t>(s.Int(8));
        pen.usb = s.Int(9) != 0;
        pen.bluetooth = s.Int(10) != 0;
        pen.streaming = s.Int(11) != 0;
        pen.detachedOnce = s.Int(12) != 0;
        pen.protectionEnabled = s.Int(13) != 0;
        pen.locked = s.Int(14) != 0;
        pen.hint = s.Text(15);
        pen.passwordHash = s.Text(16);
        pen.options = static_cast<uint32_t>(s.Int(17));
        pen.owner = static_cast<uint32_t>(s.Int(18));
        // Column 19 is the byte total, just after the id and the 18 columns of PenColumns.
        pen.storedBytes = static_cast<uint64_t>(s.Int(19));
        pens.push_back(std::move(pen));
    }
    if (rc != SQLITE_DONE) {
        error = Failure("cannot read pens");
        return false;
    }
    return true;
}

// Adds the pen and puts the id SQLite chose into `pen`; on failure the id is not touched. A serial
// that is already in the table breaks the UNIQUE rule and fails here.
bool PenStore::InsertPen(PenRecord& pen, std::string& error)
{
    Statement s(db_,
        (std::string("INSERT INTO pens (") + PenColumns
            + ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)")
            .c_str());
    if (!s.Ok()) {
        error = Failure("cannot add a pen");
        return false;
    }
    BindPen(s, pen);
    if (s.Step() != SQLITE_DONE) {
        error = Failure("cannot add a pen");
        return false;
    }
    pen.id = static_cast<uint32_t>(sqlite3_last_insert_rowid(db_));
    return true;
}

// Rewrites all 18 columns, so the caller must pass a complete record and not just the changed
// fields. An id that matches no row still ends in SQLITE_DONE and returns true.
bool PenStore::UpdatePen(const PenRecord& pen, std::string& error)
{
    Statement s(db_,
        "UPDATE pens SET serial = ?1, pid = ?2, vid = ?3, pen_id = ?4, firmware = ?5, name = ?6, "
        "address = ?7, pen_type = ?8, usb = ?9, bluetooth = ?10, streaming = ?11, "
        "detached_once = ?12, protection_enabled = ?13, locked = ?14, hint = ?15, "
        "password_hash = ?16, options = ?17, owner = ?18 WHERE id = ?19");
    if (!s.Ok()) {
        error = Failure("cannot update a pen");
        return false;
    }
    BindPen(s, pen);
    s.Bind(19, pen.id);
    if (s.Step() != SQLITE_DONE) {
        error = Failure("cannot update a pen");
        return false;
    }
    return true;
}

// One small update that hides the pen at once; its objects stay until PurgePen. Pen 7 gets the
// serial "forgotten 7" behind a control character, and the id in it keeps the serials of several
// forgotten pens unique.
bool PenStore::ForgetPen(uint32_t id, std::string& error)
{
    // The serial becomes one no client can give (clients' serials hold no
    // control characters), so a new pen may take the old one at once.
    Statement s(db_, "UPDATE pens SET forgotten = 1, serial = char(1) || 'forgotten ' || id WHERE id = ?1");
    if (!s.Ok()) {
        error = Failure("cannot forget a pen");
        return false;
    }
    s.Bind(1, id);
    if (s.Step() != SQLITE_DONE) {
        error = Failure("cannot forget a pen");
        return false;
    }
    return true;
}

bool PenStore::DeleteOneObject(uint32_t pen, bool& deleted, std::string& error)
{
    // RETURNING, not sqlite3_changes(): other threads' statements may run
    // on the connection between two calls.
    Statement s(
        db_, "DELETE FROM objects WHERE rowid = (SELECT rowid FROM objects WHERE pen = ?1 LIMIT 1) RETURNING 1");
    if (!s.Ok()) {
        error = Failure("cannot remove an object");
        return false;
    }
    s.Bind(1, pen);
    int rc = s.Step();
    deleted = rc == SQLITE_ROW;
    if (deleted)
        rc = s.Step();
    if (rc != SQLITE_DONE) {
        error = Failure("cannot remove an object");
        return false;
    }
    return true;
}

// Call it only for a pen that ForgetPen has marked, since the objects are removed without looking
// at the mark. Each object is a statement of its own, so other threads can use the connection in
// between. A pen with 3 objects takes 4 rounds, the last finding nothing.
bool PenStore::PurgePen(uint32_t id, std::string& error)
{
    for (bool deleted = true; deleted;)
        if (!DeleteOneObject(id, deleted, error))
            return false;
    {
        // The row goes last: after an interruption it is still there, still marked, and LoadPens
        // reports it for another purge. The condition on `forgotten` keeps the row of a live pen.
        Statement s(db_, "DELETE FROM pens WHERE id = ?1 AND forgotten != 0");
        if (s.Ok())
            s.Bind(1, id);
        if (!s.Ok() || s.Step() != SQLITE_DONE) {
            error = Failure("cannot remove a pen");
            return false;
        }
    }
    // Runs after the scope above has finalized the delete, so that this statement does not hold up
    // the vacuum or the checkpoint.
    ReclaimSpace();
    return true;
}

// Returns free pages to the file system in steps, so no single statement holds the connection for
// the whole job. If a step were 100 pages, 250 free pages would go to 150, 50 and 0, and the loop
// would end. Errors are dropped, because the pen is already gone by then.
void PenStore::ReclaimSpace()
{
    // Best effort: what is left (another thread's statement was running, ...)
    // goes back with the next pen forgotten.
    const auto freePages = [this]() -> int64_t {
        // A count that cannot be read becomes 0, which ends the loop.
        Statement s(db_, "PRAGMA freelist_count");
        return s.Ok() && s.Step() == SQLITE_ROW ? s.Int(0) : 0;
    };
    const std::string step = "PRAGMA incremental_vacuum(" + std::to_string(VacuumStepPages) + ")";
    std::string ignored;
    for (int64_t free = freePages(); free > 0;) {
        if (!Exec(step.c_str(), ignored))
            break;
        const int64_t left = freePages();
        if (left >= free) // a store without auto-vacuum frees nothing here: stop rather than spin
            break;
        free = left;
    }
    // Hands the pages to the main file now and cuts the WAL back to its limit.
    Exec("PRAGMA wal_checkpoint(TRUNCATE)", ignored);
}

bool PenStore::ListObjects(uint32_t pen, std::vector<ObjectSummary>& objects, std::string& error)
{
    const Lent db(*this);
    Statement s(db.get(), "SELECT name, length(content) FROM objects WHERE pen = ?1 ORDER BY name");
    if (!s.Ok()) {
        error = Failure("cannot list objects", db.get());
        return false;
    }
    s.Bind(1, pen);
    objects.clear();
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW)
        objects.push_back({ s.Text(0), static_cast<uint32_t>(s.Int(1)) });
    if (rc != SQLITE_DONE) {
        error = Failure("cannot list objects", db.get());
        return false;
    }
    return true;
}

std::optional<ObjectRecord> PenStore::GetObject(
    uint32_t pen, const std::string& name, bool withContent, std::string& error)
{
    if (!withContent)
        return ReadObject(pen, name, error, nullptr);
    std::string content;
    const std::function<void(const ObjectRecord&, std::string_view)> keep
        = [&content](const ObjectRecord&, std::string_view bytes) { content.assign(bytes); };
    auto object = ReadObject(pen, name, error, &keep);
    if (object)
        object->content = std::move(content);
    return object;
}

std::optional<ObjectRecord> PenStore::GetObject(uint32_t pen, const std::string& name, std::string& error,
    const std::function<void(const ObjectRecord&, std::string_view content)>& content)
{
    return ReadObject(pen, name, error, content ? &content : nullptr);
}

std::optional<ObjectRecord> PenStore::ReadObject(uint32_t pen, const std::string& name, std::string& error,
    const std::function<void(const ObjectRecord&, std::string_view content)>* content)
{
    const bool withContent = content != nullptr;
    error.clear();
    const Lent db(*this);
    Statement s(db.get(),
        withContent ? "SELECT json, can_read, can_write, can_remove, length(content), content FROM objects "
                      "WHERE pen = ?1 AND name = ?2"
                    : "SELECT json, can_read, can_write, can_remove, length(content) FROM objects "
                      "WHERE pen = ?1 AND name = ?2");
    if (!s.Ok()) {
        error = Failure("cannot read an object", db.get());
        return std::nullopt;
    }
    s.Bind(1, pen);
    s.Bind(2, name);
    const int rc = s.Step();
    if (rc == SQLITE_DONE)
        return std::nullopt;
    if (rc != SQLITE_ROW) {
        error = Failure("cannot read an object", db.get());
        return std::nullopt;
    }
    ObjectRecord object;
    object.name = name;
    object.json = s.Int(0) != 0;
    object.permissions = { s.Int(1) != 0, s.Int(2) != 0, s.Int(3) != 0 };
    object.size = static_cast<uint64_t>(s.Int(4));
    if (withContent)
        (*content)(object, s.Blob(5));
    return object;
}

bool PenStore::PutObject(uint32_t pen, const std::string& name, bool json, std::string_view content, std::string& error)
{
    Statement s(db_,
        "INSERT INTO objects (pen, name, json, content) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (pen, name) DO UPDATE SET json = excluded.json, content = excluded.content");
    if (!s.Ok()) {
        error = Failure("cannot write an object");
        return false;
    }
    s.Bind(1, pen);
    s.Bind(2, name);
    s.Bind(3, json);
    s.BindBlob(4, content);
    if (s.Step() != SQLITE_DONE) {
        error = Failure("cannot write an object");
        return false;
    }
    return true;
}

// Returns true also when no such object exists, as the delete then simply matches no row. A caller
// that has to report a missing object must look it up first.
bool PenStore::DeleteObject(uint32_t pen, const std::string& name, std::string& error)
{
    Statement s(db_, "DELETE FROM objects WHERE pen = ?1 AND name = ?2");
    if (!s.Ok()) {
        error = Failure("cannot remove an object");
        return false;
    }
    s.Bind(1, pen);
    s.Bind(2, name);
    if (s.Step() != SQLITE_DONE) {
        error = Failure("cannot remove an object");
        return false;
    }
    return true;
}

// `permission` picks the statement: 0 for reading, 1 for writing, 2 for removing. As with
// UpdatePen, a name that matches nothing still returns true.
bool PenStore::SetPermission(
    uint32_t pen, const std::string& name, unsigned permission, bool allowed, std::string& error)
{
    // The column comes from a fixed list, never from the caller's text.
    static constexpr const char* Updates[] = {
        "UPDATE objects SET can_read = ?3 WHERE pen = ?1 AND name = ?2",
        "UPDATE objects SET can_write = ?3 WHERE pen = ?1 AND name = ?2",
        "UPDATE objects SET can_remove = ?3 WHERE pen = ?1 AND name = ?2",
    };
    // Must stay ahead of the array access below, which has exactly three entries; 3 is the first
    // value refused.
    if (permission >= 3) {
        error = "unknown permission " + std::to_string(permission);
        return false;
    }
    Statement s(db_, Updates[permission]);
    if (!s.Ok()) {
        error = Failure("cannot change a permission");
        return false;
    }
    s.Bind(1, pen);
    s.Bind(2, name);
    // Stored as 1 or 0, which GetObject turns back into a flag by comparing with 0.
    s.Bind(3, allowed);
    if (s.Step() != SQLITE_DONE) {
        error = Failure("cannot change a permission");
        return false;
    }
    return true;
}

} // namespace OrvexTOV
