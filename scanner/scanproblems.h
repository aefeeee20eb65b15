// The scan's problem report: every file that did not make it into the music
// database as a full song, and why. Each scan collects its problems (one
// per file or folder), writes them to the report file scan-problems.txt
// beside the cache (replaced by every scan; tab-separated problem, path,
// detail; a header line; UTF-8) and logs one summary line after the result
// line, plus the first few problems.
//
// Problems found by reading a file (unreadable, no audio, a name the
// database cannot keep, no length, no title or artist) are kept with the
// file's cache row (its Problem column, "<kind>\t<detail>"), so a rescan that
// reads nothing lists them again.
//
// Include as "scanproblems.h" (target scanner_engine). Threads: the Note*
// functions may be called from any thread; the rest on the job thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "scanrecords.h"

// The problem kinds, the report's first column.
extern const char* const kProblemUnreadable;     // cannot be opened or read
extern const char* const kProblemNoAudio;        // the tag reader found no audio
extern const char* const kProblemNameNotUtf8;    // name bytes that are not UTF-8
extern const char* const kProblemNameControls;   // control characters in the name
extern const char* const kProblemNoLength;       // 0 seconds
extern const char* const kProblemNoTitleArtist;  // no title or no artist
extern const char* const kProblemZeroStart;      // skipped: .mp3 starting with zeros
extern const char* const kProblemLinkBackUp;     // skipped: a link leading back up
extern const char* const kProblemPathTooLong;    // skipped: path longer than the field
extern const char* const kProblemDuplicateId;    // two files with one ID
extern const char* const kProblemFolderUnreadable;  // a folder that cannot be listed

// The report file's name in the data folder, and its header line.
extern const char* const kProblemReportName;  // "scan-problems.txt"
extern const char* const kProblemReportHeader;

struct ScanProblem {
    std::string kind;
    std::string path;
    std::string detail;
};

// How a file's read went, for SetSongProblem.
enum TagReadResult {
    TAG_READ_OK = 0,      // the tag reader found audio
    TAG_READ_FAILED,      // the file could not be opened or read (sysError)
    TAG_READ_NO_AUDIO,    // the tag reader found no audio in it
};

// Fills rec->Problem ("<kind>\t<detail>", or "" when the song is whole) for
// a file just read: the most serious problem, with the others named in its
// detail. fullPath is the file's path (its name is checked).
void SetSongProblem(SongRecord* rec, const char* fullPath, TagReadResult result, int sysError);

// The same from a cached row alone (an old cache without the Problem
// column): no length, no title or artist, a name the database cannot keep.
void SetSongProblemFromRow(SongRecord* rec);

// ---- One scan's collection ------------------------------------------------------

// Forgets the last scan's problems and the IDs it met. RunScan calls it.
void BeginScanProblems();

// Notes a problem of path. Any thread.
void NoteScanProblem(const char* kind, const std::string& path, const std::string& detail);

// Notes a file's problem as its cache row keeps it ("<kind>\t<detail>"; ""
// notes nothing).
void NoteStoredProblem(const std::string& path, const char* stored);

// Notes that the walk counted the file at fullPath (its folder ends at
// nameAt) with song ID id, in walk order. Two different paths with one ID
// are found here and resolved by FinishScanProblems.
void NoteSongId(uint32_t id, const std::string& fullPath, size_t nameAt);

// Ends the collection after the walk (and the cache's seen pass): resolves
// the files that share an ID (which one the cache holds), keeps one problem
// per path (the most serious) and sorts them by path.
void FinishScanProblems();

// The problems of the last scan, after FinishScanProblems.
const std::vector<ScanProblem>& ScanProblems();

// ---- The report -------------------------------------------------------------------

// Where the report goes besides the data folder's scan-problems.txt (a
// front end's choice, e.g. songsweep-cli --report); "" for nowhere else. The
// summary line names this file when it is set. Set while no job runs.
void SetProblemReportCopy(const std::string& path);

// How many problems the log shows after the summary line: the first few by
// default (5), followed by "... and <n> more in the report."; a negative
// number shows them all, 0 none (the summary line alone). Set while no job
// runs.
void SetProblemLogLines(int lines);

// Writes the report (header and one line per problem) to the data folder's
// scan-problems.txt and to the copy, each through the atomic writer, then
// logs "<n> files had problems: see <report>" and the first problems (nothing
// when there were none). A report that cannot be written is logged with the
// reason. Job thread, after the result line.
void ReportScanProblems();

// One report line (without its line feed): kind, path and detail separated
// by tabs, each made safe for the file: a tab, a line break, any other
// control character and a byte that is not UTF-8 as "\xHH".
std::string ProblemReportLine(const ScanProblem& p);
