// Scanner engine: what a scanner front end (window, dialog or command line)
// needs. The engine walks up to three music folders breadth first, reads
// tags and lengths of new or changed music files, keeps what it found in an
// SQLite cache and writes the music database (XML, plain or compressed).
//
// Include as "scanner.h" (target scanner_engine).
//
// A front end does four things:
//   1. InitScannerCore once, with its two log sinks and the walk variant.
//      On false it tells the user "Error initializing Scanner Core!" and ends.
//   2. StartScanJob when !IsScanRunning(). The job runs on a worker thread and
//      reports through ScanLog; its result line comes last, followed only by
//      the problem report's lines when some files had problems
//      (scanproblems.h). It is
//      refused (with a message naming the holder) while another process
//      scans the same data folder.
//   3. WipeCache (scancache.h) only when !IsScanRunning().
//   4. At shutdown: wait until !IsScanRunning(), SaveScanSettings, CloseCache.
//
// One data folder serves one scan at a time: a scan, a cache wipe and a
// settings save each hold the data folder lock (LockDataFolder below), so
// two programs on the same folder take turns instead of mixing their rows.
//
// Paths are 8-bit texts of at most 259 bytes (260-byte fields); folders end
// in the native separator ('/' here).
#pragma once

#include <string>

#include "scanrecords.h"
#include "scancache.h"

// ---- Start-up and shutdown --------------------------------------------------

// Installs the two sinks and the variant; fills g_ScanSettings with defaults
// (no folders, OutFile = data folder + "music.lmd", Compress and useJSON off)
// and the paths ConfigPath and CachePath; runs LoadScanSettings; opens the
// cache (OpenCache on CachePath).
//
// dataFolder: the folder holding scanner.conf, music.db and, by default, the
// music database; nullptr means the per-user data folder (created when
// missing). A given folder is created when missing (parents too); a final
// separator is added when it has none.
//
// Returns false when the cache cannot be opened or the paths do not fit in
// 259 bytes (the cache handle is then closed). Calling it again closes the
// open cache first and starts over. GUI thread, no job running.
bool InitScannerCore(ScanLogSink scanLog, ScanLogSink debugLog, ScanVariant variant,
                     const char* dataFolder = nullptr);

// Why the last InitScannerCore failed, for the front ends to show after
// "Error initializing Scanner Core!" ("the scan cache cannot be opened:
// <path>: <reason>"); "" after a success. GUI thread.
std::string ScannerCoreProblem();

// Reads ConfigPath into g_ScanSettings. A missing, unreadable or unparsable
// file leaves the current values (the defaults at start-up) and reports
// nothing. OutFile is taken unchanged; a folder gets a final separator.
// No job running.
void LoadScanSettings();

// Writes OutFile, Compress, useJSON and the non-empty folder slots
// (MusicFolder0..2, by slot index) to ConfigPath, replacing the whole file.
// Holds the data folder lock meanwhile (waiting for it when another process
// has it). The new text goes to a temporary file of its own beside the file
// (over the file it names when ConfigPath is a symbolic link) and is renamed
// over it only when every write succeeded, so a failure keeps the previous
// file. A file with a second hard link, or in a folder that refuses new
// files, is rewritten in place from a complete temporary copy (made in the
// data folder when its own folder refuses it). A settings file that exists
// but that this user cannot read or write is left untouched.
// Returns true on success; false otherwise, with the reason in *why (when
// given) and in a DebugLog line. No job running.
bool SaveScanSettings(std::string* why = nullptr);

// The settings save of a closing window, which must never stop the window
// from answering: SaveScanSettings without waiting for the data folder lock.
enum SettingsSaveResult {
    SETTINGS_SAVED = 0,  // written
    SETTINGS_WAITING,    // another process holds the data folder; nothing written
    SETTINGS_NOT_SAVED,  // failed (the lock file or the write), as SaveScanSettings
};
// On SETTINGS_WAITING *waitText (when given) receives the line to show while
// the window waits, naming the holder when the lock file says who it is:
// "Waiting for <program> (process <pid>) to finish its scan before saving
// the settings..."; the caller tries again later. On SETTINGS_NOT_SAVED
// *why as for SaveScanSettings. No job running.
SettingsSaveResult TrySaveScanSettings(std::string* waitText, std::string* why = nullptr);

// ---- The data folder lock ------------------------------------------------------

// The lock file beside music.db ("scanner.lock" in the data folder). The
// holder writes its program name and process number into it, which a
// refused process shows.
enum DataLockResult {
    DATA_LOCK_TAKEN = 0,  // this process holds the lock (one more hold)
    DATA_LOCK_BUSY,       // another process holds it
    DATA_LOCK_ERROR,      // the lock file cannot be made or locked
};

// Takes one hold of the data folder lock for this process. The holds of a
// process are counted: while it has one, further calls (any thread) succeed
// at once, and the lock is released when the last hold is given back.
// wait: block until another process lets go; otherwise DATA_LOCK_BUSY at
// once. On anything but DATA_LOCK_TAKEN, *message (when given) receives a
// text for the user, naming the holder when it is known ("The data folder
// <folder> is in use by <program> (process <pid>)."). After
// InitScannerCore; any thread. On DATA_LOCK_BUSY *busyHolder (when given)
// receives the holder alone ("<program> (process <pid>)"), or "" when the
// lock file does not say.
DataLockResult LockDataFolder(bool wait, std::string* message = nullptr, std::string* busyHolder = nullptr);

// Gives back one hold taken by LockDataFolder. Any thread.
void UnlockDataFolder();

// ---- The scan job -----------------------------------------------------------

// Starts one scan job on a new worker thread (no thread name). The job resets
// g_ScanJob, runs RunScan, writes the music database when at least one file
// was counted and every song met was recorded in the cache, and ends with
// one ScanLog line telling the result: the statusText when it is not empty,
// else a success line with the counts. A scan that walked its folders to the
// end then writes its problem report (ReportScanProblems, scanproblems.h),
// which logs its summary line and the first problems after the result.
// The job holds the data folder lock from this call to its end; the hold is
// taken here, without waiting. Returns non-null when the thread started; the
// record belongs to the running thread (it may already be gone), so callers
// only test it for null. Returns nullptr when the data folder is held by
// another process or cannot be locked (*refusal, when given, then holds the
// text to show the user) or when the thread could not be created (nothing
// runs, *refusal empty). Call only when !IsScanRunning().
ThreadRecord* StartScanJob(std::string* refusal = nullptr);

// True while any worker thread started through the support library runs;
// the scanners start no other workers. Any thread.
bool IsScanRunning();

// Waits until IsScanRunning() is false, at most timeoutMs milliseconds (a
// negative value waits without limit), waking the moment the job ends.
// Returns !IsScanRunning(). Any thread but the job's own.
bool WaitForScanEnd(int timeoutMs);

// The scan without the writer, on the calling thread: creates the cache table
// if needed, queues the non-empty folders (slot 1 first), walks them breadth
// first (ScanDir) and leaves Seen=1 on exactly the rows of the files met
// (see the seen pass in scancache.h). Logs "Beginning file scan..." and
// "<n> files scanned in <s> seconds... (<hits>/<misses>)". Fills the
// counters of g_ScanJob and returns songCount; 0 when the cache table
// cannot be created, leaving kStatusCacheFailed in statusText with the cache
// file and the reason in statusCause (a cache file that is not a database
// instead logs that the cache must be wiped and leaves kStatusCacheDamaged).
// The walk stops early when the cache refuses writes (CacheWritesFailing),
// with a log line naming the cache and the reason. Each
// folder is entered at most once per music folder slot, however many links
// lead to it, so folder links that form a loop cannot make the walk endless.
// Songs whose row could not be stored are counted in storeFailures. Songs
// of folders that could not be read are kept from the last scan (see "Songs
// the scan could not reach" below), logged after the summary line and
// counted in songCount and keptCount; a music folder lost during the walk
// leaves its reason in statusText. The scan's problems are collected on the
// way (scanproblems.h). Not while a job runs on another thread.
int32_t RunScan();

// The job's body, for callers that run it synchronously (tests, benchmarks):
// statusText cleared, RunScan, then WriteMusicDatabase or the "No files
// found!" text, then the result line. A database written with songs kept
// from the last scan (keptCount above 0) says so in the result line:
// "Music database written to <file> (<n> files, <s> seconds of music); <k>
// of the songs were kept from the last scan: see the lines above."
// Returns true when a database was written. StartScanJob runs exactly this on its thread. It holds the data
// folder lock meanwhile, waiting for it when another process has it; a lock
// that cannot be taken ends the job with that reason as its result.
bool RunScanJob();

// The result texts a job can leave in statusText.
extern const char* const kStatusNoFiles;          // nothing counted
extern const char* const kStatusSaveFailed;       // plain form not written
extern const char* const kStatusOpenOutput;       // compressed: temp beside output not created
extern const char* const kStatusCompressFailed;   // compressed: zlib failed
extern const char* const kStatusWriteOutput;      // compressed: a write or the close failed
extern const char* const kStatusReplaceOutput;    // compressed: output could not be replaced
extern const char* const kStatusCacheDamaged;     // music.db is not a usable database
extern const char* const kStatusStopped;          // RequestScanStop ended the job
// "Songs not stored in the scan cache: <n> (<reason>); ..." comes
// from this format, with the count and the cache's error text.
extern const char* const kStatusStoreFailedFormat;
// The cache refused the scan's first statement (full or failing disk, no
// permission); statusCause names the file and the reason.
extern const char* const kStatusCacheFailed;

// The job's result as the user reads it: statusText, followed by
// statusCause in parentheses when it is known ("Error saving file! Make
// sure it is not in use... (/srv/music.lmd: No space left on device)").
// "" after success. Read after the job ended.
std::string ScanResultText();

// ---- Songs the scan could not reach ---------------------------------------------

// A folder that cannot be listed during a scan (a music folder or any
// folder below it: missing, no permission, I/O error, stale handle, share
// not connected), or a music file that cannot be read, does not make its
// songs vanish: the rows the last scan had under it are kept in this scan's
// database as they were, counted in songCount and keptCount, with one
// ScanLog line each ("Could not read <folder> (<reason>); kept its <n>
// songs from the last scan."). A music folder that can be listed but holds
// no music file now, while the last scan had songs in it (the empty mount
// point of a share that is not mounted), is kept the same way and listed
// in g_ScanJob.emptyFolders, unless its removal was accepted:
//   SetAcceptRemovals(true): for every scan until turned off (the command
//   line's --accept-removals; watch mode keeps it for each rescan);
//   AcceptRemovalOnce(folder): for the next scan only (a window's Yes).
// Any thread; they take effect when the next scan ends its walk.
void SetAcceptRemovals(bool on);
bool GetAcceptRemovals();
void AcceptRemovalOnce(const std::string& folder);

// A music folder that stops answering in the middle of a walk (every read
// failing, as when a share goes away) ends the walk at once; nothing is
// written, the previous database stays, and statusText tells which folder
// and why (g_ScanJob.folderLost is set). The cache keeps the last complete
// scan's seen songs, so the next scan can still keep them.

// ---- Stopping a scan ----------------------------------------------------------

// Asks the running job (and every later one) to stop: the walk ends after
// the folder it is in, nothing more is read, no music database is written
// (one being written is dropped with its temporary file; the previous file
// stays) and the job ends with kStatusStopped as its result. The cache keeps
// the rows stored so far, and the seen flags of the last complete scan. Async-signal-safe (one lock-free store), so a
// signal handler may call it. Stays in force until ClearScanStop.
void RequestScanStop();
void ClearScanStop();
bool ScanStopRequested();

// ---- Leftovers of an interrupted run --------------------------------------------

// Removes the temporary files that a killed writer of the music database
// (OutFile, "<name>.<8 letters or digits>.scanner.tmp" beside it or in the
// data folder) or of the settings file ("scanner.conf.<8>.tmp") left
// behind, logging one ScanLog line per file removed ("Removed <path>, left
// over from an interrupted scan."). Only files untouched for a minute go:
// a writer of another data folder may be filling one for the same output
// right now. Call while holding the data folder lock (so no writer of this
// data folder is running). Returns the number removed. RunScanJob and
// StartScanJob's job do it before they scan.
int RemoveScanLeftovers();
