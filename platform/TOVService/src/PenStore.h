// The TOV service's SQLite store of emulated pens: one row per pen, one per
// object. Every change is one small transaction, committed durably (WAL with
// full sync) before the service acknowledges it; a forgotten pen's objects go
// one transaction each, and the space they held goes back to the file system.
// Changes go through one connection; objects are read through connections
// of their own, which the write-ahead log lets go on while a change is
// written and synced.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace OrvexTOV {

struct PenRecord {
    uint32_t id = 0; // the store's row id; never reused
    std::string serial;
    uint16_t pid = 0;
    uint16_t vid = 0;
    std::string penId;
    std::string firmware;
    std::string name;
    std::string address;
    uint32_t penType = 0;
    bool usb = false;
    bool bluetooth = false;
    bool streaming = false;
    bool detachedOnce = false; // for NoReattach
    bool protectionEnabled = false;
    bool locked = false;
    std::string hint;
    std::string passwordHash; // crypto_pwhash_str output, empty when unprotected
    uint32_t options = 0; // bit n = option n
    uint32_t owner = 0; // the uid whose emulator created the pen
    uint64_t storedBytes = 0; // of its objects; counted at load, not a column
    // A stylus the kernel knows (PenRoster::KernelPenArrived): the machine's,
    // in memory for as long as its device exists, never in the store.
    bool kernel = false;
    bool charging = false; // a kernel pen's battery says so; not a column

    bool Present() const { return usb || bluetooth; }
};

struct ObjectRecord {
    std::string name;
    bool json = false;
    std::string content;
    uint64_t size = 0; // of the content, also when it was not read
    std::array<bool, 3> permissions { true, true, true }; // Read, Write, Remove
};

struct ObjectSummary {
    std::string name;
    uint32_t size = 0;
};

class PenStore {
public:
    PenStore() = default;
    ~PenStore();
    PenStore(const PenStore&) = delete;
    PenStore& operator=(const PenStore&) = delete;

    // Opens or creates the store; the error names the file and the cause.
    bool Open(const std::filesystem::path& path, std::string& error);
    void Close();
    // Gives back the pages the database's caches hold; any thread.
    void ReleaseMemory();

    // The pens in use, with the bytes their objects hold; `forgotten` gets
    // the pens whose forgetting did not finish (PurgePen them).
    bool LoadPens(std::vector<PenRecord>& pens, std::vector<uint32_t>& forgotten, std::string& error);
    bool InsertPen(PenRecord& pen, std::string& error); // sets pen.id
    bool UpdatePen(const PenRecord& pen, std::string& error);
    // Takes the pen out of use in one small transaction: it no longer loads
    // and its serial is free at once. PurgePen then removes what it held.
    bool ForgetPen(uint32_t id, std::string& error);
    // Removes a forgotten pen's objects one transaction each, then the pen,
    // then gives the freed pages back in steps. Other calls may run between
    // the steps.
    bool PurgePen(uint32_t id, std::string& error);

    // Reads see every change committed before they began; any thread, and
    // several at once.
    bool ListObjects(uint32_t pen, std::vector<ObjectSummary>& objects, std::string& error);
    // Nullopt with an empty error when there is no such object.
    std::optional<ObjectRecord> GetObject(uint32_t pen, const std::string& name, bool withContent, std::string& error);
    // The same with the content handed to `content` while the row is read,
    // not copied into the record; called once, for an object found.
    std::optional<ObjectRecord> GetObject(uint32_t pen, const std::string& name, std::string& error,
        const std::function<void(const ObjectRecord&, std::string_view content)>& content);
    // Creates the object with every permission, or replaces its content and kind.
    // The content is the caller's until this returns: the store takes no copy of its own.
    bool PutObject(uint32_t pen, const std::string& name, bool json, std::string_view content, std::string& error);
    bool DeleteObject(uint32_t pen, const std::string& name, std::string& error);
    bool SetPermission(uint32_t pen, const std::string& name, unsigned permission, bool allowed, std::string& error);

    // Schema versions of the store (PRAGMA user_version):
    //   1  pens and objects
    //   2  pens.owner (pens of older stores belong to root), pens.forgotten,
    //      incremental auto-vacuum
    static constexpr int SchemaVersion = 2;

    // Bounds on the files: the WAL is cut back to this after a checkpoint, and
    // free pages go back this many at a time.
    static constexpr int64_t JournalSizeLimit = 4 * 1024 * 1024;
    static constexpr int VacuumStepPages = 256;

private:
    class Lent; // a reading connection, for one read

    std::optional<ObjectRecord> ReadObject(uint32_t pen, const std::string& name, std::string& error,
        const std::function<void(const ObjectRecord&, std::string_view content)>* content);

    bool Exec(const char* sql, std::string& error);
    bool Migrate(int version, std::string& error);
    bool DeleteOneObject(uint32_t pen, bool& deleted, std::string& error);
    void ReclaimSpace(); // free pages back to the file system, in steps
    std::string Failure(const char* what) const;
    std::string Failure(const char* what, sqlite3* db) const;
    // A reading connection, an idle one or a new one; the writing one when
    // none can be opened (reads then wait for writes, as they always could).
    sqlite3* LendReader();
    void GiveBack(sqlite3* db);
    void CloseReaders();

    sqlite3* db_ = nullptr; // every change, and the reads that go with them
    std::filesystem::path path_;
    // Reading connections not lent now; there are never more than reads that
    // ran at once (the service's workers).
    std::mutex readersMutex_;
    std::vector<sqlite3*> idleReaders_;
};

} // namespace OrvexTOV
