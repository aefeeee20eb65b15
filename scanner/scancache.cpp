#include "scancache.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "GenLib.h"
#include "enginelog.h"
#include "scanner.h"
#include "scanproblems.h"
#include "sys.h"
#include "sysfile.h"

namespace {

sqlite3* cacheDb = nullptr;
RecursiveLock cacheLock;

// Statements of the per-file path, prepared once per connection and table.
sqlite3_stmt* lookupStmt = nullptr;
sqlite3_stmt* markStmt = nullptr;
sqlite3_stmt* storeStmt = nullptr;
sqlite3_stmt* flagStmt = nullptr;

bool batchOpen = false;
bool journalChosen = false;  // the WAL journal is set for this connection
// The table has the Problem column (a cache made before it had none until
// EnsureSongsTable adds it; if that fails, rows are written without it).
bool problemColumn = false;

// The seen pass of a scan: IDs met so far, applied to Seen in one go at the
// end, so a rescan of unchanged files writes nothing per file.
bool passActive = false;
std::vector<uint32_t> passSeen;
int changesAtPassStart = 0;

// New and changed rows of the pass wait here and are written together by
// FlushPendingSongs, in one short transaction: a commit per folder costs
// more than reading the folder's files.
struct PendingSong {
    uint32_t id;
    SongRecord rec;
};
std::vector<PendingSong> pending;
std::unordered_map<uint32_t, size_t> pendingIndex;  // ID -> its latest entry
std::atomic<size_t> pendingCount{0};                // pending.size(), lock-free

// What FindSongTime needs of each row, loaded in one statement when a pass
// begins: a rescan then asks the database nothing per file. Sorted by ID.
struct RowTime {
    uint32_t id;
    int32_t songLen;
    int64_t mTime;
};
std::vector<RowTime> passRows;
bool passRowsLoaded = false;
// Where the rows of each leading-bits value of the ID begin in passRows
// (one entry more at the end): a lookup then searches a few rows that lie
// together instead of halving a table of a million, a cache miss a step.
std::vector<uint32_t> passRowStart;
int passRowShift = 32;
// The Seen flags as the pass found them, loaded with passRows: the IDs
// whose flag is 0, and those whose flag is anything but 1 (after a rescan
// both are short), each sorted. With them FinishSeenPass knows which flags
// change without reading the table again. passFlagsKnown is false when
// some row's ID is not a song ID (that row's flag is then left to the full
// statement).
std::vector<uint32_t> passCleared;
std::vector<uint32_t> passUnflagged;
bool passFlagsKnown = false;
// Rows stored during the pass, written or still waiting; askDb marks an ID
// whose latest write failed, so the database holds whatever it had.
struct StoredTime {
    int64_t mTime;
    int32_t songLen;
    bool askDb;
};
std::unordered_map<uint32_t, StoredTime> passStored;
// The problems of the rows (loaded with the times, kept up to date by
// StoreSong): few rows have one, and a bit per low 16 bits of their IDs
// spares most lookups the map.
std::unordered_map<uint32_t, std::string> passProblems;
std::vector<uint64_t> passProblemBits(1 << 10);
void NoteProblemRow(uint32_t id, const char* problem) {
    if (problem && *problem) {
        passProblems[id] = problem;
        passProblemBits[(id & 0xFFFF) >> 6] |= uint64_t(1) << (id & 63);
    } else if (!passProblems.empty()) {
        passProblems.erase(id);
    }
}
// One bit per low 16 bits of the IDs in passStored: most lookups of a rescan
// are for IDs stored by nobody in the pass, and the bit spares them the map.
std::vector<uint64_t> passStoredBits(1 << 10);
inline bool MaybeStored(uint32_t id) {
    return (passStoredBits[(id & 0xFFFF) >> 6] >> (id & 63)) & 1;
}
inline void NoteStored(uint32_t id) {
    passStoredBits[(id & 0xFFFF) >> 6] |= uint64_t(1) << (id & 63);
}

// Column of each record field in a statement's result, found by name
// without regard to case (as DecodeSongRow does for text rows); -1 absent.
enum SongField {
    LF_ID, LF_MTIME, LF_SONGLEN, LF_PATH, LF_FN, LF_ARTIST, LF_ALBUM, LF_TITLE, LF_GENRE, LF_PROBLEM, LF_COUNT
};
struct ColumnMap {
    int col[LF_COUNT];
};
ColumnMap lookupColumns;

const int kBusyRetries = 5;

// SQLite's own default: a checkpoint once the journal holds this many pages.
const int kWalPagesPerCheckpoint = 1000;
// During a seen pass: 64 MB of journal.
const int kWalPagesPerPassCheckpoint = 16384;

// Lines logged while this thread holds the cache lock wait here.
thread_local int lockDepth = 0;
thread_local std::vector<std::pair<bool, std::string>> pendingLines;

void FlushPendingLines() {
    std::vector<std::pair<bool, std::string>> lines;
    lines.swap(pendingLines);
    for (auto& l : lines) {
        if (l.first)
            DebugLog("%s", l.second.c_str());
        else
            ScanLog("%s", l.second.c_str());
    }
}

// Nested holds on one thread are counted here and enter the lock only
// once: the walk makes several cache calls per file inside a folder's batch.
void EnterCacheLock() {
    if (lockDepth++ == 0)
        cacheLock.Lock();
}

void LeaveCacheLock() {
    if (--lockDepth == 0) {
        cacheLock.Unlock();
        if (!pendingLines.empty())
            FlushPendingLines();
    }
}

class CacheLockGuard {
public:
    CacheLockGuard() { EnterCacheLock(); }
    ~CacheLockGuard() { LeaveCacheLock(); }
    CacheLockGuard(const CacheLockGuard&) = delete;
    CacheLockGuard& operator=(const CacheLockGuard&) = delete;
};

void EngineLogV(bool debug, const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    std::string line(static_cast<size_t>(n), '\0');
    vsnprintf(&line[0], line.size() + 1, fmt, ap);
    if (lockDepth > 0) {
        pendingLines.emplace_back(debug, std::move(line));
        return;
    }
    if (debug)
        DebugLog("%s", line.c_str());
    else
        ScanLog("%s", line.c_str());
}

void ClearPassTimes() {
    std::vector<RowTime>().swap(passRows);
    std::vector<uint32_t>().swap(passRowStart);
    passRowsLoaded = false;
    std::vector<uint32_t>().swap(passCleared);
    std::vector<uint32_t>().swap(passUnflagged);
    passFlagsKnown = false;
    std::unordered_map<uint32_t, StoredTime>().swap(passStored);
    std::fill(passStoredBits.begin(), passStoredBits.end(), 0);
    std::unordered_map<uint32_t, std::string>().swap(passProblems);
    std::fill(passProblemBits.begin(), passProblemBits.end(), 0);
}

void FinalizeStatements() {
    sqlite3_finalize(lookupStmt);
    sqlite3_finalize(markStmt);
    sqlite3_finalize(storeStmt);
    sqlite3_finalize(flagStmt);
    lookupStmt = markStmt = storeStmt = flagStmt = nullptr;
}

// Prepares *stmt on first use. Returns the result code.
int Prepare(sqlite3_stmt** stmt, const char* sql) {
    if (*stmt)
        return SQLITE_OK;
    if (!cacheDb)
        return SQLITE_MISUSE;
    int rc = sqlite3_prepare_v3(cacheDb, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
    if (rc != SQLITE_OK) {
        EngineDebugLog("Query: %s -> %d (%s)\n", sql, rc, sqlite3_errmsg(cacheDb));
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
    }
    return rc;
}

ColumnMap MapColumns(sqlite3_stmt* st) {
    static const char* const names[LF_COUNT] = {"ID",     "mTime", "SongLen", "Path",  "FN",
                                                 "Artist", "Album", "Title",   "Genre", "Problem"};
    ColumnMap map;
    for (int f = 0; f < LF_COUNT; ++f) {
        map.col[f] = -1;
        for (int c = 0; c < sqlite3_column_count(st); ++c)
            if (strcasecmp(sqlite3_column_name(st, c), names[f]) == 0)
                map.col[f] = c;
    }
    return map;
}

void CopyColumn(sqlite3_stmt* st, int c, char* out, size_t size) {
    if (c < 0)
        return;
    const char* text = (const char*)sqlite3_column_text(st, c);
    if (text)
        quill::strlcpy(out, text, size);
}

// Fills rec (and *id) from the current row of st.
void DecodeRow(sqlite3_stmt* st, const ColumnMap& m, SongRecord* rec, uint32_t* id) {
    if (id && m.col[LF_ID] >= 0)
        *id = (uint32_t)sqlite3_column_int64(st, m.col[LF_ID]);
    if (m.col[LF_MTIME] >= 0)
        rec->mTime = sqlite3_column_int64(st, m.col[LF_MTIME]);
    if (m.col[LF_SONGLEN] >= 0)
        rec->SongLen = sqlite3_column_int(st, m.col[LF_SONGLEN]);
    CopyColumn(st, m.col[LF_PATH], rec->Path, sizeof(rec->Path));
    CopyColumn(st, m.col[LF_FN], rec->FN, sizeof(rec->FN));
    CopyColumn(st, m.col[LF_ARTIST], rec->Artist, sizeof(rec->Artist));
    CopyColumn(st, m.col[LF_ALBUM], rec->Album, sizeof(rec->Album));
    CopyColumn(st, m.col[LF_TITLE], rec->Title, sizeof(rec->Title));
    CopyColumn(st, m.col[LF_GENRE], rec->Genre, sizeof(rec->Genre));
    CopyColumn(st, m.col[LF_PROBLEM], rec->Problem, sizeof(rec->Problem));
}

// Runs a prepared statement with the busy retries of RunQuery. With out
// given, the first result row fills it (through map) and the statement stops
// there; otherwise any rows are stepped over. Leaves the statement reset
// with its bindings cleared. Returns the result code.
int StepStatement(sqlite3_stmt* stmt, SongRecord* out = nullptr, const ColumnMap* map = nullptr) {
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt <= kBusyRetries; ++attempt) {
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (out) {
                DecodeRow(stmt, *map, out, nullptr);
                break;
            }
        }
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
            rc = SQLITE_OK;
            break;
        }
        sqlite3_reset(stmt);
        if (rc != SQLITE_BUSY)
            break;
    }
    if (rc != SQLITE_OK)
        EngineDebugLog("Query: %s -> %d (%s)\n", sqlite3_sql(stmt), rc, sqlite3_errmsg(cacheDb));
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc;
}

}  // namespace

void EngineScanLog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    EngineLogV(false, fmt, ap);
    va_end(ap);
}

void EngineDebugLog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    EngineLogV(true, fmt, ap);
    va_end(ap);
}

namespace {
std::string openProblem;  // why the last OpenCache failed
}  // namespace

std::string CacheOpenProblem() {
    CacheLockGuard guard;
    return openProblem;
}

bool OpenCache(const char* path) {
    CloseCache();
    {
        CacheLockGuard guard;
        openProblem.clear();
    }
    bool ok;
    {
        CacheLockGuard guard;
        sqlite3* db = nullptr;
        // Every use of the connection is under the cache lock, so SQLite's
        // own lock per call (a dozen per row read) would only add cost.
        int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        ok = rc == SQLITE_OK;
        if (!ok) {
            openProblem = std::string(path) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
            if (db && sqlite3_system_errno(db) != 0)
                openProblem += std::string(" (") + strerror(sqlite3_system_errno(db)) + ")";
            EngineDebugLog("Cannot open the cache %s\n", openProblem.c_str());
            sqlite3_close(db);
        } else {
            cacheDb = db;
        }
    }
    if (ok) {
        // The journal set-up waits for EnsureSongsTable, which runs under
        // the data folder lock: even reading the schema here could collide
        // with another program's scan of a fresh cache ("database is
        // locked").
        journalChosen = false;
        problemColumn = false;
    }
    return ok;
}

void CloseCache() {
    CacheLockGuard guard;
    if (!cacheDb)
        return;
    if (batchOpen) {
        sqlite3_exec(cacheDb, "ROLLBACK", nullptr, nullptr, nullptr);
        batchOpen = false;
    }
    FinalizeStatements();
    passActive = false;
    passSeen.clear();
    pending.clear();
    pendingIndex.clear();
    pendingCount = 0;
    ClearPassTimes();
    sqlite3_close(cacheDb);
    cacheDb = nullptr;
}

bool IsCacheOpen() {
    CacheLockGuard guard;
    return cacheDb != nullptr;
}

namespace {

// SQLite says "disk I/O error" or "database or disk is full"; the system's
// own reason (no space, an I/O error, no permission) is what the user can
// act on.
bool IsFileError(int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN ||
           primary == SQLITE_READONLY;
}

// True once a write of this seen pass failed for the file's sake: every
// later write would fail as well.
std::atomic<bool> writesFailing{false};

}  // namespace

bool CacheWritesFailing() {
    return writesFailing.load(std::memory_order_relaxed);
}

int RunQuery(const char* sql, CacheRowFn rowFn, void* context, char** errorText) {
    CacheLockGuard guard;
    char* err = nullptr;
    int rc;
    if (!cacheDb) {
        rc = SQLITE_MISUSE;
        err = sqlite3_mprintf("%s", "cache is not open");
    } else {
        rc = sqlite3_exec(cacheDb, sql, rowFn, context, &err);
        for (int i = 0; i < kBusyRetries && rc == SQLITE_BUSY; ++i) {
            sqlite3_free(err);
            err = nullptr;
            rc = sqlite3_exec(cacheDb, sql, rowFn, context, &err);
        }
    }
    if (rc != SQLITE_OK && cacheDb && IsFileError(rc) && sqlite3_system_errno(cacheDb) != 0) {
        char* more = sqlite3_mprintf("%s (%s)", err ? err : sqlite3_errstr(rc), strerror(sqlite3_system_errno(cacheDb)));
        if (more) {
            sqlite3_free(err);
            err = more;
        }
    }
    if (rc != SQLITE_OK)
        EngineDebugLog("Query: %s -> %d (%s)\n", sql, rc, err ? err : "");
    if (errorText)
        *errorText = err;
    else
        sqlite3_free(err);
    return rc;
}

namespace {

int HasColumn(void* context, int columns, char** values, char** names) {
    for (int i = 0; i < columns; ++i)
        if (names[i] && strcmp(names[i], "name") == 0 && values[i] && strcasecmp(values[i], "Problem") == 0)
            *static_cast<bool*>(context) = true;
    return 0;
}

// A cache made before the Problem column gets it, filled from what its rows
// show (no length, no title or artist, a name the database cannot keep):
// the rest (unreadable, no audio) only a new read can tell.
void AddProblemColumn() {
    bool has = false;
    RunQuery("PRAGMA table_info(Songs)", HasColumn, &has);
    if (!has) {
        CacheLockGuard guard;
        FinalizeStatements();
        if (RunQuery("BEGIN IMMEDIATE") != SQLITE_OK)
            return;
        int rc = RunQuery("ALTER TABLE Songs ADD COLUMN `Problem` varchar(255) NOT NULL DEFAULT ''");
        sqlite3_stmt* read = nullptr;
        sqlite3_stmt* write = nullptr;
        if (rc == SQLITE_OK)
            rc = sqlite3_prepare_v2(cacheDb, "SELECT * FROM Songs", -1, &read, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_prepare_v2(cacheDb, "UPDATE Songs SET Problem=?2 WHERE ID=?1", -1, &write, nullptr);
        if (rc == SQLITE_OK) {
            const ColumnMap map = MapColumns(read);
            while (rc == SQLITE_OK && sqlite3_step(read) == SQLITE_ROW) {
                SongRecord rec;
                memset(&rec, 0, sizeof(rec));
                DecodeRow(read, map, &rec, nullptr);
                SetSongProblemFromRow(&rec);
                if (!rec.Problem[0])
                    continue;
                sqlite3_bind_value(write, 1, sqlite3_column_value(read, map.col[LF_ID]));
                sqlite3_bind_text(write, 2, rec.Problem, -1, SQLITE_STATIC);
                rc = sqlite3_step(write) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(cacheDb);
                sqlite3_reset(write);
            }
        }
        sqlite3_finalize(read);
        sqlite3_finalize(write);
        if (rc == SQLITE_OK)
            rc = RunQuery("COMMIT");
        if (rc != SQLITE_OK) {
            EngineDebugLog("The scan cache could not take the Problem column: %d\n", rc);
            RunQuery("ROLLBACK");
            return;
        }
    }
    problemColumn = true;
}

}  // namespace

int EnsureSongsTable(char** errorText) {
    if (!journalChosen) {
        // A rescan touches most rows; WAL with NORMAL sync keeps every
        // commit atomic without a disk flush per commit. A file that is not
        // a database refuses the pragmas; the CREATE below reports it.
        journalChosen = RunQuery("PRAGMA journal_mode=WAL") == SQLITE_OK;
        RunQuery("PRAGMA synchronous=NORMAL");
    }
    int rc = RunQuery("CREATE TABLE IF NOT EXISTS Songs (`ID` INTEGER UNSIGNED PRIMARY KEY NOT NULL, "
                      "`mTime` INTEGER NOT NULL, `Path` varchar(255) NOT NULL, `FN` varchar(255) NOT NULL, "
                      "`Title` varchar(255) NOT NULL, `Artist` varchar(255) NOT NULL, "
                      "`Album` varchar(255) NOT NULL, `Genre` varchar(255) NOT NULL, "
                      "`SongLen` INTEGER NOT NULL, `Seen` INTEGER NOT NULL, "
                      "`Problem` varchar(255) NOT NULL DEFAULT '');",
                      nullptr, nullptr, errorText);
    if (rc == SQLITE_OK)
        AddProblemColumn();
    return rc;
}

int ResetSeenFlags() {
    return RunQuery("UPDATE Songs SET Seen=0");
}

bool LookupSong(uint32_t id, SongRecord* out) {
    const bool hit = PeekSong(id, out);
    if (hit)
        g_ScanJob.cacheHits.fetch_add(1, std::memory_order_relaxed);
    else
        g_ScanJob.cacheMisses.fetch_add(1, std::memory_order_relaxed);
    return hit;
}

bool FindSongProblem(uint32_t id, std::string* problem) {
    problem->clear();
    // Most rows have no problem: their bit says so without the lock (only
    // the job thread, which asks, changes the bits and the pass).
    if (passActive && passRowsLoaded && !((passProblemBits[(id & 0xFFFF) >> 6] >> (id & 63)) & 1))
        return true;
    CacheLockGuard guard;
    if (passActive && passRowsLoaded) {
        auto waiting = pendingIndex.find(id);
        if (waiting != pendingIndex.end()) {
            *problem = pending[waiting->second].rec.Problem;
            return true;
        }
        if (!((passProblemBits[(id & 0xFFFF) >> 6] >> (id & 63)) & 1))
            return true;
        auto it = passProblems.find(id);
        if (it != passProblems.end())
            *problem = it->second;
        return true;
    }
    SongRecord rec;
    if (!PeekSong(id, &rec))
        return false;
    *problem = rec.Problem;
    return true;
}

bool PeekSong(uint32_t id, SongRecord* out) {
    memset(out, 0, sizeof(*out));
    int rc;
    {
        CacheLockGuard guard;
        auto waiting = pendingIndex.find(id);
        if (waiting != pendingIndex.end()) {
            *out = pending[waiting->second].rec;
            rc = SQLITE_OK;
        } else {
            const bool fresh = lookupStmt == nullptr;
            rc = Prepare(&lookupStmt, "SELECT * FROM Songs WHERE ID=?1 LIMIT 1");
            if (rc == SQLITE_OK) {
                if (fresh)
                    lookupColumns = MapColumns(lookupStmt);
                sqlite3_bind_int64(lookupStmt, 1, (sqlite3_int64)id);
                rc = StepStatement(lookupStmt, out, &lookupColumns);
            }
        }
    }
    return rc == SQLITE_OK && out->mTime != 0;
}

int MarkSongSeen(uint32_t id) {
    CacheLockGuard guard;
    if (passActive) {
        // A row still waiting to be written is marked by its own write; if
        // that write fails, an older row of the ID must not look current.
        if (!MaybeStored(id) || pendingIndex.count(id) == 0)
            passSeen.push_back(id);
        return SQLITE_OK;
    }
    int rc = Prepare(&markStmt, "UPDATE Songs SET Seen=1 WHERE ID=?1");
    if (rc != SQLITE_OK)
        return rc;
    sqlite3_bind_int64(markStmt, 1, (sqlite3_int64)id);
    return StepStatement(markStmt);
}

// The insert itself. Returns the result code; logs nothing.
int WriteSongRow(uint32_t id, const SongRecord* rec) {
    int rc = Prepare(&storeStmt, problemColumn ? "INSERT OR REPLACE INTO Songs (ID, Seen, mTime, SongLen, Path, FN, "
                                                 "Artist, Album, Title, Genre, Problem) "
                                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
                                               : "INSERT OR REPLACE INTO Songs (ID, Seen, mTime, SongLen, Path, FN, "
                                                 "Artist, Album, Title, Genre) "
                                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (rc != SQLITE_OK)
        return rc;
    sqlite3_stmt* s = storeStmt;
    sqlite3_bind_int64(s, 1, (sqlite3_int64)id);
    sqlite3_bind_int(s, 2, 1);
    sqlite3_bind_int64(s, 3, rec->mTime);
    sqlite3_bind_int(s, 4, rec->SongLen);
    const char* texts[] = {rec->Path, rec->FN, rec->Artist, rec->Album, rec->Title, rec->Genre};
    const size_t widths[] = {sizeof(rec->Path), sizeof(rec->FN), sizeof(rec->Artist),
                             sizeof(rec->Album), sizeof(rec->Title), sizeof(rec->Genre)};
    for (int i = 0; i < 6; ++i)
        sqlite3_bind_text(s, 5 + i, texts[i], (int)strnlen(texts[i], widths[i]), SQLITE_STATIC);
    if (problemColumn)
        sqlite3_bind_text(s, 11, rec->Problem, (int)strnlen(rec->Problem, sizeof(rec->Problem)), SQLITE_STATIC);
    return StepStatement(s);
}

// text: the statement's error text; nullptr takes the connection's latest.
void LogStoreError(int rc, const char* text = nullptr) {
    EngineScanLog("SQL Error: %d\n", rc);
    if (!text)
        text = cacheDb ? sqlite3_errmsg(cacheDb) : "cache is not open";
    if (*text)
        EngineScanLog("SQL ErrorStr: %s\n", text);
}

// Counts songs met by the scan that the cache did not record (their row or
// their seen flag), keeping the first reason, so the job can refuse to
// write a database that would leave them out.
void NoteStoreFailure(size_t songs, int rc, const char* text) {
    if (songs == 0)
        return;
    g_ScanJob.storeFailures.fetch_add((int32_t)songs, std::memory_order_relaxed);
    if (IsFileError(rc))
        writesFailing = true;
    if (!g_ScanJob.storeError[0]) {
        if (!text || !*text)
            text = sqlite3_errstr(rc);
        std::string why = text;
        if (IsFileError(rc) && cacheDb && sqlite3_system_errno(cacheDb) != 0 && !strchr(text, '('))
            why = why + " (" + strerror(sqlite3_system_errno(cacheDb)) + ")";
        quill::strlcpy(g_ScanJob.storeError, why.c_str(), sizeof(g_ScanJob.storeError));
    }
}

int StoreSong(uint32_t id, const SongRecord* rec) {
    CacheLockGuard guard;
    if (passActive) {
        pendingIndex[id] = pending.size();
        pending.push_back(PendingSong{id, *rec});
        pendingCount = pending.size();
        passStored[id] = StoredTime{rec->mTime, rec->SongLen, false};
        NoteStored(id);
        NoteProblemRow(id, rec->Problem);
        return SQLITE_OK;
    }
    int rc = WriteSongRow(id, rec);
    if (rc != SQLITE_OK) {
        LogStoreError(rc);
        NoteStoreFailure(1, rc, cacheDb ? sqlite3_errmsg(cacheDb) : nullptr);
    }
    return rc;
}

size_t PendingSongCount() {
    return pendingCount.load(std::memory_order_relaxed);
}

int FlushPendingSongs() {
    CacheLockGuard guard;
    if (pending.empty())
        return SQLITE_OK;
    std::vector<PendingSong> rows;
    rows.swap(pending);
    pendingIndex.clear();
    pendingCount = 0;
    if (!cacheDb)
        return SQLITE_MISUSE;
    const bool own = !batchOpen;
    int rc = own ? RunQuery("BEGIN IMMEDIATE") : SQLITE_OK;
    std::vector<uint32_t> stored;
    stored.reserve(rows.size());
    // In order, so a row stored twice ends as the last one, as it would
    // have without waiting.
    std::vector<uint32_t> failed;
    for (const PendingSong& p : rows) {
        int one = WriteSongRow(p.id, &p.rec);
        if (one == SQLITE_OK) {
            stored.push_back(p.id);
        } else {
            LogStoreError(one);
            NoteStoreFailure(1, one, cacheDb ? sqlite3_errmsg(cacheDb) : nullptr);
            failed.push_back(p.id);
        }
    }
    if (own && rc == SQLITE_OK) {
        char* err = nullptr;
        rc = RunQuery("COMMIT", nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            // The rollback replaces the connection's error text: keep the
            // commit's own.
            RunQuery("ROLLBACK");
            LogStoreError(rc, err ? err : "");
            NoteStoreFailure(stored.size(), rc, err);
            for (uint32_t id : stored)
                failed.push_back(id);
            stored.clear();
        }
        sqlite3_free(err);
    }
    // A later lookup must see what the database really holds for these.
    for (uint32_t id : failed) {
        auto it = passStored.find(id);
        if (it != passStored.end())
            it->second.askDb = true;
    }
    if (passActive)
        passSeen.insert(passSeen.end(), stored.begin(), stored.end());
    // The next group reuses this group's room (a thousand records of over a
    // kilobyte each) instead of growing a new vector step by step.
    rows.clear();
    if (pending.empty())
        pending.swap(rows);
    return rc;
}

int ForEachSeenSong(CacheRowFn fn, void* context) {
    return RunQuery("SELECT * FROM Songs WHERE Seen=1", fn, context);
}

namespace {

// Runs the query of the seen rows and hands each row to visit(st, columns),
// which returns false to stop (the result is then SQLITE_ABORT). A busy
// database is waited for only before the first row: rows already handed out
// would come again.
template <typename Visit>
int VisitSeenRows(Visit visit) {
    CacheLockGuard guard;
    if (!cacheDb)
        return SQLITE_MISUSE;
    const char* sql = "SELECT * FROM Songs WHERE Seen=1";
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(cacheDb, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        const ColumnMap map = MapColumns(st);
        bool delivered = false;
        for (int attempt = 0; attempt <= kBusyRetries; ++attempt) {
            bool stopped = false;
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
                delivered = true;
                if (!visit(st, map)) {
                    stopped = true;
                    break;
                }
            }
            if (stopped) {
                rc = SQLITE_ABORT;
                break;
            }
            if (rc == SQLITE_DONE) {
                rc = SQLITE_OK;
                break;
            }
            sqlite3_reset(st);
            if (rc != SQLITE_BUSY || delivered)
                break;
        }
    }
    if (rc != SQLITE_OK)
        EngineDebugLog("Query: %s -> %d (%s)\n", sql, rc, sqlite3_errmsg(cacheDb));
    sqlite3_finalize(st);
    return rc;
}

}  // namespace

int ForEachSeenSongRecord(SeenSongFn fn, void* context) {
    SongRecord rec;
    return VisitSeenRows([&](sqlite3_stmt* st, const ColumnMap& map) {
        memset(&rec, 0, sizeof(rec));
        uint32_t id = 0;
        DecodeRow(st, map, &rec, &id);
        return fn(context, id, &rec);
    });
}

namespace {

// The view of the current row of st: what DecodeRow would put into a
// zeroed record, without copying the texts.
void ViewRow(sqlite3_stmt* st, const ColumnMap& m, SongRowView* row) {
    static const SongField fields[ST_COUNT] = {LF_PATH, LF_FN, LF_ARTIST, LF_ALBUM, LF_TITLE, LF_GENRE};
    static const size_t widths[ST_COUNT] = {sizeof(SongRecord::Path),   sizeof(SongRecord::FN),
                                            sizeof(SongRecord::Artist), sizeof(SongRecord::Album),
                                            sizeof(SongRecord::Title),  sizeof(SongRecord::Genre)};
    row->id = m.col[LF_ID] >= 0 ? (uint32_t)sqlite3_column_int64(st, m.col[LF_ID]) : 0;
    row->mTime = m.col[LF_MTIME] >= 0 ? sqlite3_column_int64(st, m.col[LF_MTIME]) : 0;
    row->songLen = m.col[LF_SONGLEN] >= 0 ? sqlite3_column_int(st, m.col[LF_SONGLEN]) : 0;
    for (int t = 0; t < ST_COUNT; ++t) {
        const int c = m.col[fields[t]];
        const char* text = c >= 0 ? (const char*)sqlite3_column_text(st, c) : nullptr;
        // As strlcpy into the field: up to the first NUL, at most width - 1.
        row->text[t] = text ? text : "";
        row->len[t] = text ? strnlen(text, widths[t] - 1) : 0;
    }
}

}  // namespace

int ForEachSeenSongView(SeenRowFn fn, void* context) {
    SongRowView row;
    return VisitSeenRows([&](sqlite3_stmt* st, const ColumnMap& map) {
        ViewRow(st, map, &row);
        return fn(context, row);
    });
}

void DecodeSongRow(int columns, char** values, char** names, SongRecord* rec, uint32_t* id) {
    struct TextColumn {
        const char* name;
        char* field;
        size_t size;
    } texts[] = {
        {"Path", rec->Path, sizeof(rec->Path)},       {"FN", rec->FN, sizeof(rec->FN)},
        {"Artist", rec->Artist, sizeof(rec->Artist)}, {"Album", rec->Album, sizeof(rec->Album)},
        {"Title", rec->Title, sizeof(rec->Title)},    {"Genre", rec->Genre, sizeof(rec->Genre)},
        {"Problem", rec->Problem, sizeof(rec->Problem)},
    };
    for (int i = 0; i < columns; ++i) {
        const char* name = names[i];
        const char* value = values[i] ? values[i] : "";
        if (!name)
            continue;
        if (strcasecmp(name, "mTime") == 0) {
            rec->mTime = strtoll(value, nullptr, 10);
        } else if (strcasecmp(name, "ID") == 0) {
            if (id)
                *id = (uint32_t)strtoul(value, nullptr, 10);
        } else if (strcasecmp(name, "SongLen") == 0) {
            rec->SongLen = (int32_t)strtol(value, nullptr, 10);
        } else {
            for (auto& t : texts) {
                if (strcasecmp(name, t.name) == 0) {
                    quill::strlcpy(t.field, value, t.size);
                    break;
                }
            }
        }
    }
}

namespace {

// One statement for the whole table; a failure leaves FindSongTime asking
// the database file by file, as LookupSong does.
void LoadPassTimes() {
    if (!cacheDb)
        return;
    const char* sql = problemColumn ? "SELECT ID, mTime, SongLen, Seen, Problem FROM Songs"
                                    : "SELECT ID, mTime, SongLen, Seen FROM Songs";
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(cacheDb, sql, -1, &st, nullptr);
    bool oddIds = false;
    for (int attempt = 0; rc == SQLITE_OK; ++attempt) {
        passRows.clear();
        passCleared.clear();
        passUnflagged.clear();
        passProblems.clear();
        std::fill(passProblemBits.begin(), passProblemBits.end(), 0);
        oddIds = false;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            // Only an ID that the keyed SELECT could match: an integer that
            // is a song ID. Anything else (a hand-edited row) is never found.
            const sqlite3_int64 id = sqlite3_column_int64(st, 0);
            if (sqlite3_column_type(st, 0) != SQLITE_INTEGER || id < 0 || id > (sqlite3_int64)UINT32_MAX) {
                oddIds = true;
                continue;
            }
            passRows.push_back(RowTime{(uint32_t)id, sqlite3_column_int(st, 2), sqlite3_column_int64(st, 1)});
            // "Seen IS NOT 0" and "Seen IS NOT 1" as SQLite compares: only
            // an integer equals them.
            const bool integer = sqlite3_column_type(st, 3) == SQLITE_INTEGER;
            const sqlite3_int64 seen = integer ? sqlite3_column_int64(st, 3) : -1;
            if (integer && seen == 0)
                passCleared.push_back((uint32_t)id);
            if (!integer || seen != 1)
                passUnflagged.push_back((uint32_t)id);
            if (problemColumn && sqlite3_column_bytes(st, 4) > 0)
                NoteProblemRow((uint32_t)id, (const char*)sqlite3_column_text(st, 4));
        }
        if (rc == SQLITE_DONE) {
            rc = SQLITE_OK;
            break;
        }
        sqlite3_reset(st);
        if (rc == SQLITE_BUSY && attempt < kBusyRetries)
            rc = SQLITE_OK;
        else if (rc == SQLITE_OK)
            rc = SQLITE_ERROR;
    }
    if (rc != SQLITE_OK)
        EngineDebugLog("Query: %s -> %d (%s)\n", sql, rc, sqlite3_errmsg(cacheDb));
    sqlite3_finalize(st);
    if (rc != SQLITE_OK) {
        ClearPassTimes();
        return;
    }
    passRows.shrink_to_fit();
    std::sort(passRows.begin(), passRows.end(), [](const RowTime& a, const RowTime& b) { return a.id < b.id; });
    // About two rows per leading-bits value (song IDs are spread evenly).
    int bits = 8;
    while (bits < 24 && (size_t(1) << (bits + 1)) <= passRows.size())
        ++bits;
    passRowShift = 32 - bits;
    passRowStart.assign((size_t(1) << bits) + 1, 0);
    size_t at = 0;
    for (size_t b = 0; b < (size_t(1) << bits); ++b) {
        passRowStart[b] = (uint32_t)at;
        while (at < passRows.size() && (passRows[at].id >> passRowShift) == b)
            ++at;
    }
    passRowStart.back() = (uint32_t)passRows.size();
    passRowsLoaded = true;
    for (std::vector<uint32_t>* ids : {&passCleared, &passUnflagged}) {
        ids->shrink_to_fit();
        std::sort(ids->begin(), ids->end());
    }
    passFlagsKnown = !oddIds;
}

}  // namespace

void BeginSeenPass() {
    CacheLockGuard guard;
    changesAtPassStart = cacheDb ? sqlite3_total_changes(cacheDb) : 0;
    passActive = true;
    writesFailing = false;
    passSeen.clear();
    ClearPassTimes();
    LoadPassTimes();
    // The rows of a pass are written in many small groups; a checkpoint
    // only every kWalPagesPerPassCheckpoint pages (and one when the pass
    // ends, FinishSeenPass) costs few disk flushes. Not fewer: every page
    // read searches the journal's index back to the last checkpoint, so a
    // journal left to grow through a whole large library makes each read
    // slower than the one before. The journal keeps every commit atomic
    // meanwhile, and is cut back once it has been moved over.
    if (cacheDb) {
        sqlite3_wal_autocheckpoint(cacheDb, kWalPagesPerPassCheckpoint);
        RunQuery("PRAGMA journal_size_limit=16777216");
    }
}

bool FindSongTime(uint32_t id, int64_t* mTime, int32_t* songLen) {
    *mTime = 0;
    *songLen = 0;
    CacheLockGuard guard;
    bool fromDb = !passActive || !passRowsLoaded;
    if (!fromDb) {
        auto stored = MaybeStored(id) ? passStored.find(id) : passStored.end();
        if (stored != passStored.end()) {
            fromDb = stored->second.askDb;
            *mTime = stored->second.mTime;
            *songLen = stored->second.songLen;
        } else {
            const uint32_t bucket = id >> passRowShift;
            const auto end = passRows.begin() + passRowStart[bucket + 1];
            auto row = std::lower_bound(passRows.begin() + passRowStart[bucket], end, id,
                                        [](const RowTime& r, uint32_t key) { return r.id < key; });
            if (row != end && row->id == id) {
                *mTime = row->mTime;
                *songLen = row->songLen;
            }
        }
    }
    if (fromDb) {
        SongRecord rec;
        memset(&rec, 0, sizeof(rec));
        auto waiting = pendingIndex.find(id);
        if (waiting != pendingIndex.end()) {
            rec = pending[waiting->second].rec;
        } else {
            const bool fresh = lookupStmt == nullptr;
            int rc = Prepare(&lookupStmt, "SELECT * FROM Songs WHERE ID=?1 LIMIT 1");
            if (rc == SQLITE_OK) {
                if (fresh)
                    lookupColumns = MapColumns(lookupStmt);
                sqlite3_bind_int64(lookupStmt, 1, (sqlite3_int64)id);
                rc = StepStatement(lookupStmt, &rec, &lookupColumns);
            }
            if (rc != SQLITE_OK)
                rec.mTime = 0;
        }
        *mTime = rec.mTime;
        *songLen = rec.SongLen;
    }
    if (*mTime == 0) {
        *songLen = 0;
        return false;
    }
    return true;
}

namespace {

// scan_seen(ID): 1 when the pass met ID. The IDs are a sorted list handed
// over as the function's user data.
void ScanSeenFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* seen = static_cast<const std::vector<uint32_t>*>(sqlite3_user_data(ctx));
    const uint32_t id = (uint32_t)sqlite3_value_int64(argv[0]);
    sqlite3_result_int(ctx, std::binary_search(seen->begin(), seen->end(), id) ? 1 : 0);
}

}  // namespace

namespace {

// Clears the seen flags of the rows in toClear and sets those in toSet, in
// one transaction of its own, writing only the rows whose flag differs. On
// any failure it rolls back and returns the code, logging nothing: the
// caller then runs the statement over the whole table, whose failure is the
// one reported. Like that statement, it fails on a cache opened read-only
// and takes the write lock even when no flag changes.
int SetSeenFlagsQuietly(const std::vector<uint32_t>& toClear, const std::vector<uint32_t>& toSet) {
    if (sqlite3_db_readonly(cacheDb, "main") != 0)
        return SQLITE_READONLY;
    int rc = sqlite3_exec(cacheDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    if (!flagStmt)
        rc = sqlite3_prepare_v3(cacheDb, "UPDATE Songs SET Seen=?2 WHERE ID=?1 AND Seen IS NOT ?2", -1,
                                SQLITE_PREPARE_PERSISTENT, &flagStmt, nullptr);
    for (int value = 0; value <= 1 && rc == SQLITE_OK; ++value) {
        for (uint32_t id : value ? toSet : toClear) {
            sqlite3_bind_int64(flagStmt, 1, (sqlite3_int64)id);
            sqlite3_bind_int(flagStmt, 2, value);
            rc = sqlite3_step(flagStmt);
            sqlite3_reset(flagStmt);
            if (rc != SQLITE_DONE)
                break;
            rc = SQLITE_OK;
        }
    }
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(cacheDb, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        sqlite3_exec(cacheDb, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

}  // namespace

int FinishSeenPass() {
    CacheLockGuard guard;
    if (!passActive)
        return SQLITE_OK;
    int rc = FlushPendingSongs();
    passActive = false;
    std::vector<uint32_t> seen;
    seen.swap(passSeen);
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());

    // Which flags change, from the flags the pass began with: a row not met
    // whose flag was not 0, and a row met whose flag was not 1. A row
    // written during the pass was met and holds 1 (or, when its write
    // failed, what it held before). New rows hold 1 and were met.
    const size_t tableRows = passRows.size();
    const bool flagsKnown = passFlagsKnown;
    std::vector<uint32_t> toClear, toSet;
    if (flagsKnown) {
        auto met = seen.begin();
        auto cleared = passCleared.begin();
        for (const RowTime& row : passRows) {
            while (met != seen.end() && *met < row.id)
                ++met;
            while (cleared != passCleared.end() && *cleared < row.id)
                ++cleared;
            const bool wasMet = met != seen.end() && *met == row.id;
            const bool wasCleared = cleared != passCleared.end() && *cleared == row.id;
            if (!wasMet && !wasCleared)
                toClear.push_back(row.id);
        }
        std::set_intersection(passUnflagged.begin(), passUnflagged.end(), seen.begin(), seen.end(),
                              std::back_inserter(toSet));
    }
    ClearPassTimes();
    if (!cacheDb)
        return SQLITE_MISUSE;

    char* err = nullptr;
    // A few keyed writes when few flags change (a rescan); one statement over
    // the whole table when many do, when the flags are not known, or when
    // the keyed writes failed. Either way the flags change together or not
    // at all.
    const size_t changes = toClear.size() + toSet.size();
    rc = SQLITE_ERROR;
    if (flagsKnown && !batchOpen && changes <= 64 + tableRows / 8)
        rc = SetSeenFlagsQuietly(toClear, toSet);
    if (rc != SQLITE_OK) {
        rc = sqlite3_create_function(cacheDb, "scan_seen", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, &seen,
                                     ScanSeenFunction, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = RunQuery("UPDATE Songs SET Seen = scan_seen(ID) WHERE Seen IS NOT scan_seen(ID)", nullptr, nullptr,
                          &err);
        sqlite3_create_function(cacheDb, "scan_seen", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr, nullptr,
                                nullptr);
    }
    // Without the flags the writer would print the previous scan's songs.
    if (rc != SQLITE_OK)
        NoteStoreFailure(seen.size(), rc, err);
    sqlite3_free(err);
    // A scan that wrote rows leaves them in the journal; moving them into
    // the database now keeps the next scan's reads (and the journal file)
    // small while the program stays open.
    sqlite3_wal_autocheckpoint(cacheDb, kWalPagesPerCheckpoint);
    if (sqlite3_total_changes(cacheDb) != changesAtPassStart)
        RunQuery("PRAGMA wal_checkpoint(PASSIVE)");
    return rc;
}

int AbandonSeenPass() {
    CacheLockGuard guard;
    if (!passActive)
        return SQLITE_OK;
    // The rows read are real and stay; only the flags keep the last scan.
    int rc = FlushPendingSongs();
    passActive = false;
    std::vector<uint32_t>().swap(passSeen);
    ClearPassTimes();
    if (cacheDb)
        sqlite3_wal_autocheckpoint(cacheDb, kWalPagesPerCheckpoint);
    return rc;
}

int SongsUnderFolder(const char* folder, bool keep, int32_t* met, int32_t* kept, int64_t* keptLength) {
    *met = 0;
    *kept = 0;
    *keptLength = 0;
    const size_t n = strlen(folder);
    if (n == 0)
        return SQLITE_MISUSE;
    CacheLockGuard guard;
    if (!cacheDb || !passActive)
        return SQLITE_MISUSE;
    // The rows written since the pass began are met ones and must be in
    // the table to be told apart from the last scan's.
    int rc = FlushPendingSongs();
    if (rc != SQLITE_OK)
        return rc;
    std::sort(passSeen.begin(), passSeen.end());
    passSeen.erase(std::unique(passSeen.begin(), passSeen.end()), passSeen.end());
    // Every path that begins with folder sorts between it and the same
    // text with its last byte one higher (paths compare byte by byte).
    std::string upper(folder, n);
    upper[n - 1] = (char)((unsigned char)upper[n - 1] + 1);
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(cacheDb, "SELECT ID, SongLen FROM Songs WHERE Seen=1 AND Path >= ?1 AND Path < ?2", -1,
                            &st, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    sqlite3_bind_text(st, 1, folder, (int)n, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, upper.c_str(), (int)n, SQLITE_STATIC);
    std::vector<uint32_t> keepIds;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const sqlite3_int64 id = sqlite3_column_int64(st, 0);
        if (id <= 0 || id > (sqlite3_int64)UINT32_MAX)
            continue;  // never printed
        if (std::binary_search(passSeen.begin(), passSeen.end(), (uint32_t)id)) {
            ++*met;
            continue;
        }
        ++*kept;
        *keptLength += sqlite3_column_int(st, 1);
        keepIds.push_back((uint32_t)id);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        EngineDebugLog("Query: songs under %s -> %d (%s)\n", folder, rc, sqlite3_errmsg(cacheDb));
        *kept = 0;
        *keptLength = 0;
        return rc;
    }
    if (keep)
        passSeen.insert(passSeen.end(), keepIds.begin(), keepIds.end());
    return SQLITE_OK;
}

int KeepSongsUnderFolders(const std::vector<std::string>& folders, std::vector<int32_t>* kept,
                          std::vector<int64_t>* keptLength) {
    kept->assign(folders.size(), 0);
    keptLength->assign(folders.size(), 0);
    if (folders.empty())
        return SQLITE_OK;
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < folders.size(); ++i)
        index.emplace(folders[i], i);
    CacheLockGuard guard;
    if (!cacheDb || !passActive)
        return SQLITE_MISUSE;
    int rc = FlushPendingSongs();
    if (rc != SQLITE_OK)
        return rc;
    std::sort(passSeen.begin(), passSeen.end());
    passSeen.erase(std::unique(passSeen.begin(), passSeen.end()), passSeen.end());
    // One pass over the last scan's rows, however many folders: a tree of
    // unreadable folders must not cost a pass each.
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(cacheDb, "SELECT ID, SongLen, Path FROM Songs WHERE Seen=1", -1, &st, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    std::vector<uint32_t> keepIds;
    std::string prefix;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const sqlite3_int64 id = sqlite3_column_int64(st, 0);
        if (id <= 0 || id > (sqlite3_int64)UINT32_MAX ||
            std::binary_search(passSeen.begin(), passSeen.end(), (uint32_t)id))
            continue;
        const char* path = (const char*)sqlite3_column_text(st, 2);
        const int n = sqlite3_column_bytes(st, 2);
        if (!path)
            continue;
        // The deepest listed folder that holds the row.
        for (int end = n; end > 0; --end) {
            if (path[end - 1] != kSysPathSepChar)
                continue;
            prefix.assign(path, (size_t)end);
            auto it = index.find(prefix);
            if (it == index.end())
                continue;
            ++(*kept)[it->second];
            (*keptLength)[it->second] += sqlite3_column_int(st, 1);
            keepIds.push_back((uint32_t)id);
            break;
        }
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        EngineDebugLog("Query: songs under unreadable folders -> %d (%s)\n", rc, sqlite3_errmsg(cacheDb));
        kept->assign(folders.size(), 0);
        keptLength->assign(folders.size(), 0);
        return rc;
    }
    passSeen.insert(passSeen.end(), keepIds.begin(), keepIds.end());
    return SQLITE_OK;
}

bool KeepSong(uint32_t id, int32_t* songLen) {
    int64_t mTime;
    if (!FindSongTime(id, &mTime, songLen))
        return false;
    MarkSongSeen(id);
    return true;
}

bool IsDamagedCacheError(int rc) {
    return (rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT;
}

namespace {

// Renames the damaged cache file (and its journal) to a dated name beside it
// and opens a new, empty cache. The file is kept: it may be some other
// program's, or worth a look.
void MoveDamagedCacheAside(const std::string& path) {
    CloseCache();
    char stamp[32] = "";
    struct tm tm;
    if (SysLocalTime((int64_t)time(nullptr), &tm))
        strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &tm);
    std::string aside;
    bool moved = false;
    int err = 0;
    for (int n = 1; n < 100 && !moved; ++n) {
        aside = path + ".damaged-" + stamp + (n > 1 ? "-" + std::to_string(n) : "");
        moved = SysRenameNoReplace(path.c_str(), aside.c_str());
        err = errno;
        if (!moved && err != EEXIST)
            break;
    }
    if (moved) {
        SysRenameNoReplace((path + "-wal").c_str(), (aside + "-wal").c_str());
        remove((path + "-shm").c_str());
        ScanLog("The damaged scan cache was moved to %s; a new one is started.", aside.c_str());
    } else {
        ScanLog("The damaged scan cache %s could not be moved aside: %s", path.c_str(), strerror(err));
    }
    OpenCache(path.c_str());
}

}  // namespace

void WipeCache() {
    std::string refusal;
    if (LockDataFolder(false, &refusal) != DATA_LOCK_TAKEN) {
        ScanLog("The cache was not wiped: %s", refusal.c_str());
        return;
    }
    ScanLog("Wiping data cache...");
    int rc;
    std::string path;
    {
        CacheLockGuard guard;
        // Statements prepared against the old table must not outlive it.
        FinalizeStatements();
        rc = RunQuery("DROP TABLE Songs");
        path = cacheDb ? sqlite3_db_filename(cacheDb, "main") : "";
    }
    if (IsDamagedCacheError(rc) && !path.empty())
        MoveDamagedCacheAside(path);
    ScanLog("...done.");
    UnlockDataFolder();
}

void BeginCacheBatch() {
    EnterCacheLock();
    if (cacheDb && !batchOpen && RunQuery("BEGIN") == SQLITE_OK)
        batchOpen = true;
}

void EndCacheBatch() {
    if (batchOpen) {
        batchOpen = false;
        if (RunQuery("COMMIT") != SQLITE_OK)
            RunQuery("ROLLBACK");
    }
    LeaveCacheLock();
}
