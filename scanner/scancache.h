// Scan cache: the SQLite database music.db with one table, Songs, that
// remembers every music file a scan has met (modification time, length, tag
// texts) so that the next scan reads only new or changed files. The Seen
// column marks the rows of the files the current (or last) scan met; the
// music database writer prints exactly those.
//
// Include as "scancache.h" (target scanner_engine).
//
// One connection serves every thread. Each statement runs under the cache
// lock, a process-wide recursive lock, so statements of different threads
// never overlap. A busy database is retried at once, up to 5 more times.
// Failures of statements other than StoreSong and EnsureSongsTable go to
// DebugLog only.
//
// The connection uses the WAL journal with synchronous=NORMAL: a commit is
// atomic and durable across a program crash; a power loss may drop the last
// commits, never corrupt the file.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "scanrecords.h"

// Opens (creating when missing) the cache at path. Returns true on success;
// on failure the half-open handle is closed and false returned. A cache that
// is already open is closed first.
bool OpenCache(const char* path);
// Why the last OpenCache failed: "<path>: <SQLite's text> (<system's>)";
// "" after a success. Any thread.
std::string CacheOpenProblem();

// Closes the cache. A second call, or a call with no cache open, does nothing.
void CloseCache();

// True while a cache is open.
bool IsCacheOpen();

// Row function for RunQuery: column count, values and names, all as text
// (a NULL value arrives as nullptr). Return 0 to go on, non-zero to stop.
typedef int (*CacheRowFn)(void* context, int columns, char** values, char** names);

// Runs one SQL text (possibly several statements) under the cache lock,
// calling rowFn for every result row. Returns the SQLite result code (0 is
// success). With errorText given, *errorText receives the SQL error text (or
// nullptr) and the caller frees it with sqlite3_free. A failure is also
// written to DebugLog as "Query: <sql> -> <code> (<text>)".
int RunQuery(const char* sql, CacheRowFn rowFn = nullptr, void* context = nullptr,
             char** errorText = nullptr);

// CREATE TABLE IF NOT EXISTS Songs (...), after switching a new cache to the
// WAL journal; a table made before the Problem column gets it (filled from
// what the rows show), so an old cache is read as before. The WAL journal is
// chosen (once per connection; it writes, so it belongs under the data
// folder lock with the rest of the scan). Returns the result code; on
// failure *errorText as for RunQuery (when given).
int EnsureSongsTable(char** errorText = nullptr);

// UPDATE Songs SET Seen=0. Returns the result code.
int ResetSeenFlags();

// Looks up the row of id. Returns true and fills *out (zeroed first) when the
// row exists and its mTime is not 0; a failed statement counts as not found.
// Adds 1 to g_ScanJob.cacheHits when found, else to cacheMisses.
bool LookupSong(uint32_t id, SongRecord* out);

// LookupSong without counting anything.
bool PeekSong(uint32_t id, SongRecord* out);

// The Problem text of id's row ("<kind>\t<detail>", "" when none) into
// *problem: during a seen pass from memory (loaded with the times, and the
// rows stored since), else from the database. False when no row exists
// (outside a pass only; within one, *problem is simply "").
bool FindSongProblem(uint32_t id, std::string* problem);

// The walk's lookup: like LookupSong, but fills only the row's mTime and
// SongLen and counts nothing (the walk counts the hit or miss once it knows
// the file is counted). During a seen pass the answer comes from memory:
// the ID, mTime and SongLen of every row are loaded by BeginSeenPass in one
// statement, and rows stored since (also those still waiting to be written)
// take their place; an ID whose new row could not be written is asked of
// the database again. Outside a pass, or when the load failed, it runs the
// SELECT of LookupSong. Returns true when a row with mTime not 0 exists.
// Job thread.
bool FindSongTime(uint32_t id, int64_t* mTime, int32_t* songLen);

// Marks the row of id as seen: during a seen pass (below) the ID is noted
// and written by FinishSeenPass (an ID whose new row still waits to be
// written is seen only if that write succeeds); otherwise UPDATE Songs SET
// Seen=1 WHERE ID=id. Returns the result code.
int MarkSongSeen(uint32_t id);

// Inserts or replaces the row of id with rec and Seen=1 (rec->Problem goes
// to the Problem column); every value is a
// bound parameter, so texts may hold any byte but NUL. A failure is logged
// to ScanLog ("SQL Error: %d", "SQL ErrorStr: %s"), after the cache lock is
// released. Returns the result code.
// During a seen pass the row waits in memory (LookupSong already finds it)
// until FlushPendingSongs or FinishSeenPass writes it; the result is then
// 0 and a failure is logged at that write.
int StoreSong(uint32_t id, const SongRecord* rec);

// Rows waiting to be written, and writing them: in one short transaction of
// its own (or inside the open batch). Returns the result code.
size_t PendingSongCount();
int FlushPendingSongs();

// Calls fn once per row with Seen=1, in the order SQLite returns them (no
// ordering asked for). Decoding a row: DecodeSongRow. Returns the result code.
int ForEachSeenSong(CacheRowFn fn, void* context);

// The same rows decoded into records: fn gets each row's ID and record
// (zeroed, then filled as DecodeSongRow does; it may change the record).
// Returning false stops the walk (the result is then SQLITE_ABORT).
typedef bool (*SeenSongFn)(void* context, uint32_t id, SongRecord* rec);
int ForEachSeenSongRecord(SeenSongFn fn, void* context);

// The same rows as views into the statement, without a record per row: the
// values are those DecodeSongRow would give (a missing column reads as 0 or
// ""), each text already cut where its record field would cut it (see
// SongRecord), and valid only during the call. fn returning false stops the
// walk (the result is then SQLITE_ABORT). Retried on a busy database only
// before the first row was delivered.
enum SongText { ST_PATH, ST_FN, ST_ARTIST, ST_ALBUM, ST_TITLE, ST_GENRE, ST_COUNT };
struct SongRowView {
    uint32_t id;
    int64_t mTime;
    int32_t songLen;
    const char* text[ST_COUNT];  // never nullptr; not NUL-terminated at len
    size_t len[ST_COUNT];
};
typedef bool (*SeenRowFn)(void* context, const SongRowView& row);
int ForEachSeenSongView(SeenRowFn fn, void* context);

// Fills rec and *id from one row as RunQuery delivers it: columns matched by
// name without regard to case; mTime, ID and SongLen as decimal numbers,
// the texts cut to their fields; Seen and unknown columns ignored. rec is not
// zeroed first.
void DecodeSongRow(int columns, char** values, char** names, SongRecord* rec, uint32_t* id);

// The "Delete Scan Cache" action: ScanLog "Wiping data cache...", drop the
// Songs table, ScanLog "...done.". A failed drop reaches DebugLog only,
// except when the cache file is damaged or not a database at all: that file
// is then renamed to "music.db.damaged-<date>-<time>" beside it (logged with
// its new name) and a new, empty cache is opened. The next scan re-creates
// the table and reads every file again. Holds the data folder lock; when
// another process has it, nothing is wiped and one line says who has it.
// Only while no job runs.
void WipeCache();

// True for an SQLite result code that means the cache file is damaged or is
// not a database (what only WipeCache can mend).
bool IsDamagedCacheError(int rc);

// The seen pass of one scan. BeginSeenPass starts noting the IDs that
// MarkSongSeen and StoreSong meet instead of writing each flag at once;
// FinishSeenPass writes the rows still waiting, then sets Seen=1 on exactly
// the rows met and Seen=0 on all others, writing only the rows whose flag
// changes, all in one transaction. Which flags change it knows from the
// flags BeginSeenPass read with the times, so a rescan that changes none
// does not read the table again.
// The table afterwards is the same as after ResetSeenFlags followed by one
// UPDATE per file, but a rescan of unchanged files writes nothing per file.
// Between the two calls the Seen column still shows the previous scan (plus
// the rows stored since, with Seen=1). FinishSeenPass returns the result
// code; on failure the flags stay as they were. Job thread.
void BeginSeenPass();

// True when a write of the current seen pass failed because of the cache
// file (full or failing disk, no permission): the walk stops, as every
// further song would fail the same way. Any thread.
bool CacheWritesFailing();
int FinishSeenPass();

// Ends a seen pass that was cut short (a stopped scan, a music folder lost
// in the middle of one): the rows waiting are written, but every Seen flag
// stays as the last complete scan left it, so the next scan still knows
// which songs that scan had. Returns the result code of the write.
int AbandonSeenPass();

// During a seen pass: the rows whose Path begins with folder (a folder path
// as the cache stores it, ending in the separator) and that the last scan
// saw or this pass wrote. *met counts those this pass met; the others are
// the last scan's songs that this one has not met: *kept and *keptLength
// (seconds) tell how many and how long, and with keep they are marked as
// met, so the music database keeps them. Writes the rows still waiting
// first. Returns the result code (the counts are 0 on failure). Job thread.
int SongsUnderFolder(const char* folder, bool keep, int32_t* met, int32_t* kept, int64_t* keptLength);

// The same with keep for many folders in one pass over the table: each
// row of the last scan not met by this pass counts for the deepest of the
// folders that holds it. kept and keptLength get one entry per folder.
int KeepSongsUnderFolders(const std::vector<std::string>& folders, std::vector<int32_t>* kept,
                          std::vector<int64_t>* keptLength);

// Marks the cached row of id as met, for a file that could not be read
// this time. False (nothing marked) when the cache holds no row for it;
// *songLen receives the row's length. Job thread.
bool KeepSong(uint32_t id, int32_t* songLen);

// Groups the lookups of one folder into a single read transaction, so that
// a rescan does not start one per file. Begin takes the cache lock and keeps
// it until End, which commits and releases it. Nesting is not allowed. The
// walk uses this; nobody else needs to.
void BeginCacheBatch();
void EndCacheBatch();
