// Scanner engine records shared by every module of the engine and by the
// front ends: the settings, the state of the scan run, one song, the two log
// sinks and the walk variant.
//
// Include as "scanrecords.h" (target scanner_engine); "scanner.h" includes it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

struct ThreadRecord;

#define SCAN_MAX_PATH 260   // path fields, terminator included
#define SCAN_MAX_NAME 256   // file name and tag fields, terminator included
#define SCAN_MAX_STATUS 256

// ---- Records ----------------------------------------------------------------

// The engine's settings. One process-wide instance, g_ScanSettings.
//
// Threads: the job reads MusicFolder when it starts and OutFile and Compress
// when it writes the database, each time taking a whole copy while holding
// the settings lock. A front end that may edit these fields while a job runs
// (the dialog lets the user change them mid-scan) must hold the lock for each
// edit: ScanSettingsLock guard; LockScanSettings(); ... UnlockScanSettings().
// Edits made while no job runs need no lock. An edit during a job takes
// effect at the job's next read (folders: next scan; OutFile/Compress: this
// scan's write if it has not happened yet).
struct ScanSettings {
    char MusicFolder[3][SCAN_MAX_PATH];  // slot 1..3; "" = no folder
    char OutFile[SCAN_MAX_PATH];         // music database to write
    bool Compress;                       // write the compressed form
    bool useJSON;                        // kept in scanner.conf only
    char ConfigPath[SCAN_MAX_PATH];      // data folder + "scanner.conf"
    char CachePath[SCAN_MAX_PATH];       // data folder + "music.db"
    char DataFolder[SCAN_MAX_PATH];      // the data folder, with final separator
};

// The state of the one scan run. One process-wide instance, g_ScanJob,
// written by the job thread only. The counters are atomic so that a front end
// may read them for a progress display while the job runs; everything else
// (dirQueue, statusText) is read only after the job ended (!IsScanRunning()).
// The values stay until the next job resets them.
struct ScanJob {
    std::atomic<int32_t> songCount{0};    // music files counted this run
    std::atomic<int32_t> totalLength{0};  // sum of their lengths, seconds
    std::atomic<int32_t> cacheHits{0};    // counted files found in the cache
    std::atomic<int32_t> cacheMisses{0};  // counted files not found
    std::atomic<int32_t> dirCount{0};     // directories listed so far
    std::atomic<int32_t> skipCount{0};    // music files and folders skipped:
                                          // path too long
    std::deque<std::string> dirQueue;     // directories still to list (FIFO)
    std::deque<int> dirRoot;              // beside each queued directory: the
                                          // slot (0-2) of the music folder
                                          // it was reached from
    std::atomic<int32_t> storeFailures{0};  // songs met whose row or seen
                                            // flag the cache did not take
    char storeError[SCAN_MAX_STATUS];     // why the first of those failed
    std::atomic<int32_t> keptCount{0};    // songs taken from the last scan
                                          // for folders and files that
                                          // could not be read, and music
                                          // folders that hold no song now
                                          // (included in songCount)
    std::atomic<bool> folderLost{false};  // a music folder stopped
                                          // answering during the walk: it
                                          // ended early, nothing written
    // The configured music folders that hold no song now while the last
    // scan had some, whose songs this scan kept (see SetAcceptRemovals),
    // each with the number kept. A window asks whether to write the
    // database without them.
    struct EmptyFolder {
        std::string folder;
        int32_t songs;
    };
    std::vector<EmptyFolder> emptyFolders;
    char statusText[SCAN_MAX_STATUS];     // "" = success, else a result text
    char statusCause[SCAN_MAX_PATH + SCAN_MAX_STATUS];  // beside a failure:
                                          // "<file>: <the system's reason>"
                                          // ("" = nothing more known)
    char outFile[SCAN_MAX_PATH];          // the database file this job wrote
                                          // or tried to write ("" = none)
};

// One song as cached and printed. Texts are zero-terminated byte strings,
// cut to their field less one byte. The song's ID (SongIdForPath) travels
// beside the record.
struct SongRecord {
    int64_t mTime;                  // file modification, seconds since 1970
    int32_t SongLen;                // play length, whole seconds; 0 unknown
    char Path[SCAN_MAX_PATH];       // folder of the file, final separator
    char FN[SCAN_MAX_NAME];         // file name
    char Artist[SCAN_MAX_NAME];     // tag texts, UTF-8
    char Album[SCAN_MAX_NAME];
    char Title[SCAN_MAX_NAME];
    char Genre[SCAN_MAX_NAME];
    char Problem[SCAN_MAX_NAME];    // why the song is not whole, as the scan
                                    // report lists it ("<kind>\t<detail>");
                                    // "" when nothing is wrong
};

extern ScanSettings g_ScanSettings;
extern ScanJob g_ScanJob;

void LockScanSettings();
void UnlockScanSettings();

class ScanSettingsLock {
public:
    ScanSettingsLock() { LockScanSettings(); }
    ~ScanSettingsLock() { UnlockScanSettings(); }
    ScanSettingsLock(const ScanSettingsLock&) = delete;
    ScanSettingsLock& operator=(const ScanSettingsLock&) = delete;
};

// ---- Log sinks --------------------------------------------------------------

// A printf-style sink supplied by the front end. Every ScanLog call is one
// user-visible line (no line feed needed; some formats end in one, which a
// list-box sink may drop); DebugLog carries diagnostics. 64-bit values use
// PRId64, so a sink just hands fmt and its arguments to vsnprintf.
//
// Threads: called on the job thread during a scan and on the caller's thread
// from WipeCache and InitScannerCore. The engine never calls a sink while it
// holds the cache lock or the settings lock, so a sink may wait for the GUI
// thread (for example by a synchronous message).
typedef void (*ScanLogSink)(const char* fmt, ...);

// The two sink slots the whole engine writes through. Preset to sinks that
// discard; InitScannerCore installs the front end's (nullptr keeps the
// discarding sink).
extern ScanLogSink ScanLog;
extern ScanLogSink DebugLog;

// ---- Walk variant -----------------------------------------------------------

// The two scanner programs differ only in the folder walk. Songsweep2's walk
// skips ".mp3" files whose first 4096 bytes are all zero (logging two lines)
// and turns line breaks in tag texts into spaces; Songsweep's does neither.
enum ScanVariant {
    SCAN_VARIANT_SONGSWEEP = 1,
    SCAN_VARIANT_SONGSWEEP2 = 2,
};

// The variant in force (set by InitScannerCore; tests may switch it while no
// job runs).
ScanVariant GetScanVariant();
void SetScanVariant(ScanVariant variant);

// ---- How the walk works (results stay the same) -----------------------------

// Threads that read the tags of new or changed files while the walk goes on:
// 0 (the default) means one parsing per core and more that wait for the
// file system meanwhile (a share answers late), with the folder listings and
// the entries' statuses read ahead on helper threads too; N above 1 means N
// that read and parse; 1 does everything on the job thread alone.
// Whatever the number, the walk order, the log lines, the cache rows and the
// music database are those of the one-thread scan. Set while no job runs.
void SetScanReaderThreads(int threads);
int GetScanReaderThreads();  // as set (0 = one per core)

// With the Songsweep2 variant, apply the all-zero test only to the ".mp3"
// files that will be read (no cached row with the same modification time)
// instead of to every ".mp3" before the cache is asked. A file skipped by
// the test is never stored, so a cache that this engine filled gives the
// same results either way; a row that the other variant stored for such a
// file is reused without the test. Off by default. Set while no job runs.
void SetZeroTestOnlyWhenRead(bool on);
bool GetZeroTestOnlyWhenRead();
