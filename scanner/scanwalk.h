// Folder walk and tag reading: one step of the scan (ScanDir lists one
// directory), the song ID, and reading a file's tags with TagLib.
//
// Include as "scanwalk.h" (target scanner_engine). Job thread only, except
// the pure functions IsMusicFile and SongIdForPath, which any thread may call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "scanrecords.h"

// Lists one directory (path ends in the separator): ScanLog "ScanDir: <path>",
// queues its subdirectories (except those whose name begins with ".") at the
// back of g_ScanJob.dirQueue, and for each music file either reuses its cached
// row (same ID and modification time) or reads its tags and stores a new row.
// Adds to songCount, totalLength, cacheHits, cacheMisses and dirCount. An
// entry whose path would not fit in 259 bytes is skipped; when it is a music
// file or a folder the walk would have entered, it is logged and counted in
// skipCount. A subdirectory that resolves (through symbolic links) to the
// directory itself or one above it is skipped and logged, as the walk would
// never end. So is one that leads (same device and inode) to a folder that
// the walk of the same music folder slot (root, 0-2) has already entered in
// this scan: links between sibling folders would make the walk endless.
// Queued subdirectories carry root along (g_ScanJob.dirRoot). A directory
// that cannot be listed (or only in part), an entry whose status cannot be
// read and a file whose content cannot be read are handed to the keeping of
// scankeep.h, so their songs stay from the last scan; when the music folder
// itself stopped answering, ScanDir returns at once. Each is also noted in
// the problem report, like the other files and folders skipped.
void ScanDir(const char* dirPath, int root = 0);

// Between BeginWalk and FinishWalk, the folders queued are listed (with
// their entries' statuses) ahead of the walk and the tags of new and changed
// files are read by helper threads while the walk goes on
// (SetScanReaderThreads), and
// what ScanDir logs, counts and stores is applied in walk order as the reads
// complete, so the results are those of a one-thread walk. Outside that
// bracket ScanDir finishes its own folder before it returns.

// Starts a new walk: forgets the folders the last one entered and starts the
// helper threads (none when one thread reads). RunScan calls it before
// queuing the music folders. FinishWalk waits for every file met so far to
// be applied, stops the helpers and returns when they are done. Job thread;
// not nested.
// listAhead false: folders are listed only when the walk enters them, for a
// walk of a few chosen folders whose queued sub-folders are not all entered.
void BeginWalk(bool listAhead = true);
void FinishWalk();

// What a walk met, told as the walk applies it (on the job thread): each
// folder it lists, with the music folder slot it was reached from, and each
// song it counts, with its folder (the first folderLen bytes of folder) and
// slot, its ID, its length, and whether its row was stored anew rather than
// found current. A song found current may be told before its folder.
// Watch mode's rescans of single folders keep this per folder
// (scanpartial.h).
class WalkTally {
public:
    virtual ~WalkTally() = default;
    virtual void Folder(const std::string& path, int root) = 0;
    virtual void Song(const char* folder, size_t folderLen, int root, uint32_t id, int32_t songLen,
                      bool stored) = 0;
};
// nullptr (the default): nobody is told. Set while no walk runs.
void SetWalkTally(WalkTally* tally);

// Queues a configured music folder (path ends in the separator) as the root
// of slot's walk.
void QueueMusicFolder(const std::string& folder, int slot);

// True when name ends in one of ".mp3", ".ogg", ".mpc", ".flac", ".cm3",
// ".speex" (any case), the extension being the text from the last "." on;
// *extension (when given) then points at that ".". A name without "." is
// not a music file.
bool IsMusicFile(const char* name, const char** extension = nullptr);

// CRC-32 (the IEEE one, as zlib's crc32) of the path with A-Z turned into
// a-z. Paths that differ only in the case of A-Z share an ID.
uint32_t SongIdForPath(const char* path);

// Fills SongLen and the four tag texts of rec (zeroed by the caller) from the
// file at path. A file TagLib cannot read leaves them 0 and empty. Texts are
// UTF-8, cut to at most 255 bytes where a character begins and trimmed of
// CR, LF, tab and space at both ends. rec->Problem says what is missing and
// why (SetSongProblem, scanproblems.h).
void ReadSongTags(const char* path, SongRecord* rec);

// Shapes the texts of a freshly read record before it is stored: every
// apostrophe in Path, FN and the tags becomes a backtick; with the
// Songsweep2 variant, CRs in the tags are removed and LFs become spaces.
void PrepareSongTexts(SongRecord* rec, ScanVariant variant);
