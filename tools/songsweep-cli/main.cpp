// songsweep-cli: one scan of the music folders into the music database, with
// the same settings (scanner.conf) and cache (music.db) as the scanner
// windows. Meant for scheduled rescans on the station's machine.

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "luma_version.h"
#include "musicdb.h"
#include "musicwatch.h"
#include "scanner.h"
#include "scanproblems.h"
#include "scanpartial.h"
#include "sys.h"
#include "syswatch.h"

namespace {

const char* const kUsage =
    "Usage: songsweep-cli [options]\n"
    "Scans the music folders into the music database, using the settings\n"
    "(scanner.conf) and cache (music.db) of the scanner windows.\n"
    "\n"
    "  --folder DIR     a music folder; up to three, in slot order. Given\n"
    "                   folders replace all three slots of the settings.\n"
    "  --out FILE       the music database file to write\n"
    "  --compress       write the compressed form\n"
    "  --data-dir DIR   the folder holding scanner.conf, music.db and the\n"
    "                   default music database (default: the per-user data\n"
    "                   folder)\n"
    "  --wipe-cache     empty the cache first, so every file is read again\n"
    "  --report FILE    write the problem report to FILE as well (besides\n"
    "                   scan-problems.txt in the data folder)\n"
    "  --quiet          print only the files that had problems and the\n"
    "                   summary line (errors still go to standard error)\n"
    "  --no-wait        when another scanner is using the data folder, stop\n"
    "                   at once (exit status 3) instead of waiting for it\n"
    "  --threads N      threads reading the tags of new or changed files\n"
    "                   (default: one per core parsing, many more waiting\n"
    "                   for a slow disk or share, folders listed ahead too;\n"
    "                   1 does everything on one thread); the results are\n"
    "                   the same for every N\n"
    "  --accept-removals\n"
    "                   write the database without the songs of a music\n"
    "                   folder that holds no music file now (see below);\n"
    "                   without it they are kept (also in watch mode)\n"
    "  --watch          after the scan, stay running: watch the music folders\n"
    "                   and rescan after each change (see below)\n"
    "  --settle SECONDS with --watch: rescan once no change came for this\n"
    "                   long (default 5)\n"
    "  --interval MINUTES with --watch: while some folders cannot be watched,\n"
    "                   rescan everything this often (default 15)\n"
    "  --poll SECONDS   with --watch: look at folders on network file systems\n"
    "                   this often (default 120)\n"
    "  --help           show this text\n"
    "  --version        show the program's name and version\n"
    "\n"
    "Every scan lists the files that did not make it into the music database\n"
    "as full songs, and why, in scan-problems.txt beside the cache (one line\n"
    "per file: problem, path, detail, separated by tabs) and prints them after\n"
    "the line \"<n> files had problems: see <report>\".\n"
    "\n"
    "An .mp3 file whose first 4096 bytes are all zero is skipped and logged,\n"
    "as in the scanner dialog, but only when the file is to be read: one\n"
    "with a cached row of the same modification time is not opened for the\n"
    "test.\n"
    "\n"
    "Songs are never taken for deleted because their folder could not be\n"
    "read: for a folder (or file) that cannot be read during the scan (gone,\n"
    "no permission, I/O error, share not connected), the songs the last scan\n"
    "found there are kept in the database as they were, with one line each:\n"
    "\"Could not read <folder> (<reason>); kept its <n> songs from the last\n"
    "scan.\" A music folder that can be read but holds no music file now,\n"
    "while the last scan found songs in it (the empty mount point of a share\n"
    "that is not mounted), keeps them the same way unless --accept-removals\n"
    "is given. The database is still written; its line then ends \"<k> of the\n"
    "songs were kept from the last scan: see the lines above.\" and the exit\n"
    "status is 4. A music folder that stops answering in the middle of the\n"
    "scan (a share gone away) ends the scan at once: nothing is written, the\n"
    "previous database stays (exit status 1).\n"
    "\n"
    "One scan at a time uses a data folder: while a scanner window or another\n"
    "songsweep-cli scans it, this one waits for its turn (or, with --no-wait,\n"
    "stops). scanner.conf is saved back only when none of --folder, --out\n"
    "and --compress was given. Exit status: 0 when the database was written\n"
    "with every song found now, 4 when it was written with songs kept from\n"
    "the last scan (see above), 1 when the scan or the write failed (the\n"
    "reason is printed) or SIGTERM or SIGINT stopped it (the previous\n"
    "database stays), 2 for wrong options, 3 when --no-wait found the data\n"
    "folder in use.\n"
    "\n"
    "With --watch the data folder is taken for each scan only, so a scanner\n"
    "window can scan between two. A rescan writes the database only when the\n"
    "songs differ from what it last wrote, and prints one line: what started\n"
    "it, the songs added, changed and removed, and where the database went or\n"
    "why not. A failed rescan is retried at the next change. SIGTERM or\n"
    "SIGINT ends watch mode (a scan under way is dropped; the last database\n"
    "stays) with exit status 0.\n"
    "\n"
    "On a network or FUSE file system (NFS, SMB, sshfs, ...) the system signals\n"
    "only the changes this machine makes. A music folder there, or such a file\n"
    "system mounted below a music folder, is named once at start and looked at\n"
    "every --poll seconds (names, times and sizes only; a rescan follows when\n"
    "they changed). A file system mounted or unmounted at or below a music\n"
    "folder while watching starts a rescan of it.\n";

// Exit status when --no-wait finds the data folder taken by another scan.
const int kExitDataFolderBusy = 3;
// Exit status when the database was written but holds songs kept from the
// last scan for folders that could not be read or hold no music now: a
// scheduler must be able to tell that apart from a clean scan.
const int kExitSongsKept = 4;

std::mutex outputLock;
bool quiet = false;
bool reportStarted = false;  // quiet: the problem report's lines are coming
bool progressShown = false;  // a progress line is on the terminal now
bool interactive = false;

void ClearProgress() {
    if (progressShown) {
        fputs("\r\033[K", stdout);
        progressShown = false;
    }
}

void PrintLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void PrintLog(const char* fmt, ...) {
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
    std::lock_guard<std::mutex> lock(outputLock);
    ClearProgress();
    puts(line);
    fflush(stdout);
}

void ShowProgress(double seconds) {
    int files = g_ScanJob.songCount.load();
    int folders = g_ScanJob.dirCount.load();
    double rate = seconds > 0 ? files / seconds : 0;
    std::lock_guard<std::mutex> lock(outputLock);
    ClearProgress();
    printf("%d folders, %d files, %.0f files/s", folders, files, rate);
    fflush(stdout);
    progressShown = true;
}

// --quiet: only the problem report (its summary line and the problems that
// follow it) and a report that could not be written.
void QuietScanLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void QuietScanLog(const char* fmt, ...) {
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (strstr(line, " had problems: see "))
        reportStarted = true;
    if (reportStarted || strncmp(line, "The problem report ", 19) == 0)
        PrintLog("%s", line);
}

ScanLogSink ScanSink() {
    return quiet ? QuietScanLog : PrintLog;
}

int Usage(const char* problem) {
    if (problem)
        fprintf(stderr, "songsweep-cli: %s\n\n", problem);
    fputs(kUsage, problem ? stderr : stdout);
    return problem ? 2 : 0;
}

// Absolute form of a path given on the command line, so the cache keys do
// not depend on where the program was started. Symbolic links are kept as
// given: a scan from a window names the folder that way too, and resolving
// them would give every file there a new ID. "." parts and doubled
// separators are dropped; ".." stays (undoing it by text is wrong after a
// link).
std::string AbsolutePath(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd)))
            return path;
        full = std::string(cwd) + "/" + full;
    }
    std::string out;
    size_t at = 0;
    while (at < full.size()) {
        size_t end = full.find('/', at);
        if (end == std::string::npos)
            end = full.size();
        std::string part = full.substr(at, end - at);
        if (!part.empty() && part != ".")
            out += "/" + part;
        at = end + 1;
    }
    return out.empty() ? "/" : out;
}

bool TakeValue(int argc, char** argv, int* i, const char* option, std::string* value) {
    const size_t len = strlen(option);
    if (strncmp(argv[*i], option, len) == 0 && argv[*i][len] == '=') {
        *value = argv[*i] + len + 1;
        return true;
    }
    if (strcmp(argv[*i], option) != 0)
        return false;
    if (*i + 1 >= argc) {
        *value = "\x01";  // marks a missing value
        return true;
    }
    *value = argv[++*i];
    return true;
}

struct Options {
    std::vector<std::string> folders;
    std::string outFile, dataDir, report;
    bool haveOut = false, compress = false, wipe = false, noWait = false, acceptRemovals = false;
    int threads = 0;
    bool watch = false;
    int64_t settleMs = 5000;
    int64_t intervalMs = 15 * 60000;
    int64_t pollMs = 120000;

    const char* DataDir() const { return dataDir.empty() ? nullptr : dataDir.c_str(); }
    bool Overridden() const { return !folders.empty() || haveOut || compress; }
};

// Takes the data folder lock. Without noWait, waits for another scanner's
// turn to end (saying so), then starts the engine again with scanLog (as
// that scanner may have saved new settings: reading them over the old ones
// would keep a folder it removed); *waited tells the caller. The wait polls,
// so a stop signal ends it. False when the run must not scan; the reason is
// printed unless a stop signal ended the wait (*busy: the folder was in use
// and noWait said not to wait).
bool TakeDataFolder(const Options& o, ScanLogSink scanLog, bool* waited, bool* busy) {
    *waited = false;
    *busy = false;
    std::string message;
    DataLockResult r = LockDataFolder(false, &message);
    if (r == DATA_LOCK_BUSY && !o.noWait) {
        PrintLog("%s Waiting for it...", message.c_str());
        *waited = true;
        while (r == DATA_LOCK_BUSY && !SysStopSignalled()) {
            const int stopFd = SysStopSignalFd();
            SysWaitReadable(&stopFd, 1, 200);
            r = LockDataFolder(false, &message);
        }
        if (r == DATA_LOCK_BUSY)
            return false;  // stopped while waiting
        if (r == DATA_LOCK_TAKEN && !InitScannerCore(scanLog, nullptr, SCAN_VARIANT_SONGSWEEP2, o.DataDir())) {
            UnlockDataFolder();
            fprintf(stderr, "Error initializing Scanner Core! (%s)\n", ScannerCoreProblem().c_str());
            return false;
        }
    }
    if (r != DATA_LOCK_TAKEN) {
        *busy = r == DATA_LOCK_BUSY;
        fprintf(stderr, "songsweep-cli: %s\n", message.c_str());
        return false;
    }
    return true;
}

// Puts the folders, output and compression given on the command line into
// the settings. Returns 0, or the exit status after printing why not. Takes
// only the settings lock: the data folder lock is never taken or given back
// while the settings lock is held, so the two are always taken in one order
// (data folder, then settings).
int ApplyOverrides(const Options& o) {
    std::string folders[3];
    for (int slot = 0; slot < 3 && !o.folders.empty(); ++slot) {
        std::string f = slot < (int)o.folders.size() ? AbsolutePath(o.folders[slot]) : "";
        if (!f.empty() && f.back() != '/')
            f += '/';
        if (f.size() > SCAN_MAX_PATH - 1) {
            fprintf(stderr, "songsweep-cli: folder path too long: %s\n", f.c_str());
            return 2;
        }
        folders[slot] = f;
    }
    std::string out;
    if (o.haveOut) {
        out = AbsolutePath(o.outFile);
        if (out.size() > SCAN_MAX_PATH - 1) {
            fprintf(stderr, "songsweep-cli: output path too long: %s\n", out.c_str());
            return 2;
        }
    }
    ScanSettingsLock lock;
    if (!o.folders.empty())
        for (int slot = 0; slot < 3; ++slot)
            snprintf(g_ScanSettings.MusicFolder[slot], SCAN_MAX_PATH, "%s", folders[slot].c_str());
    if (o.haveOut)
        snprintf(g_ScanSettings.OutFile, SCAN_MAX_PATH, "%s", out.c_str());
    if (o.compress)
        g_ScanSettings.Compress = true;
    return 0;
}

int RunOnce(const Options& o) {
    // The whole run, from the settings to their save, is one turn on the
    // data folder.
    bool waited, busy;
    if (!TakeDataFolder(o, ScanSink(), &waited, &busy)) {
        CloseCache();
        if (SysStopSignalled()) {
            fprintf(stderr, "songsweep-cli: stopped while waiting for the data folder; nothing was scanned\n");
            return 1;
        }
        return busy ? kExitDataFolderBusy : 1;
    }
    if (int status = ApplyOverrides(o)) {
        CloseCache();
        UnlockDataFolder();
        return status;
    }
    if (o.wipe)
        WipeCache();

    const auto started = std::chrono::steady_clock::now();
    if (!StartScanJob()) {
        fprintf(stderr, "songsweep-cli: cannot start the scan thread\n");
        CloseCache();
        UnlockDataFolder();
        return 1;
    }
    // Woken the moment the job ends (a stop signal ends it soon); the
    // timeout only paces the progress line on a terminal.
    while (!WaitForScanEnd(interactive ? 100 : -1)) {
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        ShowProgress(elapsed.count());
    }
    {
        std::lock_guard<std::mutex> lock(outputLock);
        ClearProgress();
        fflush(stdout);
    }

    const bool written = g_ScanJob.statusText[0] == '\0';
    const bool stopped = strcmp(g_ScanJob.statusText, kStatusStopped) == 0;
    std::string why;
    if (!o.Overridden() && !stopped && !SaveScanSettings(&why))
        fprintf(stderr, "songsweep-cli: settings not saved: %s\n", why.c_str());
    // Closed while still holding the data folder: closing the last
    // connection folds the journal into music.db, which must not collide
    // with the next program's scan.
    CloseCache();
    UnlockDataFolder();
    if (!written) {
        fprintf(stderr, "songsweep-cli: %s\n", ScanResultText().c_str());
        return 1;
    }
    return g_ScanJob.keptCount > 0 ? kExitSongsKept : 0;
}

// ---- Watch mode -----------------------------------------------------------------

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A file or folder the walk skips is named once per watch run: every
// rescan would name it again. True when line is such a line said before
// (the second line of a pair goes with the first).
bool SaidBefore(const char* line) {
    static std::set<std::string> said;
    static bool pairDropped = false;
    if (strncmp(line, "Skipping ID3 read ", 18) == 0)
        return pairDropped;
    const bool zero = line[0] == '\'' && strstr(line, "' begins with all zeros!");
    if (!zero && strncmp(line, "Skipping '", 10) != 0)
        return false;
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const bool again = !said.insert(text).second;
    if (zero)
        pairDropped = again;
    return again;
}

// The first scan of watch mode logs as without --watch, but what it skips
// counts as said.
void FirstScanLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void FirstScanLog(const char* fmt, ...) {
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (!SaidBefore(line))
        PrintLog("%s", line);
}

// Rescans log one line of their own; the walk's lines (one per folder) and
// its summary would bury it.
void QuietLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void QuietLog(const char* fmt, ...) {
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (strncmp(line, "ScanDir: ", 9) == 0 || strncmp(line, "Beginning file scan...", 22) == 0 ||
        strstr(line, " files scanned in ") || strncmp(line, "Music database written to ", 26) == 0)
        return;
    if (SaidBefore(line))
        return;
    PrintLog("%s", line);
}

void Notice(const char* line) {
    PrintLog("%s", line);
}

// One song as the database prints it, boiled down to compare two scans.
struct SongDigest {
    uint32_t id;
    uint64_t hash;
    bool operator<(const SongDigest& o) const { return id < o.id; }
};

uint64_t Fnv(uint64_t h, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

bool AddDigest(void* context, uint32_t id, SongRecord* rec) {
    if (id == 0)
        return true;  // not printed
    uint64_t h = 1469598103934665603ull;
    h = Fnv(h, &rec->SongLen, sizeof(rec->SongLen));
    h = Fnv(h, &rec->mTime, sizeof(rec->mTime));
    for (const char* t : {rec->Path, rec->FN, rec->Artist, rec->Title, rec->Album, rec->Genre})
        h = Fnv(h, t, strlen(t) + 1);
    static_cast<std::vector<SongDigest>*>(context)->push_back({id, h});
    return true;
}

// What watch mode last wrote, to tell whether a rescan changed anything.
struct Written {
    bool any = false;
    std::string outFile;
    bool compress = false;
    int32_t songCount = 0, totalLength = 0;
    std::vector<SongDigest> songs;  // sorted by id
};

// What the cache's seen rows hold now (kept up to date by each rescan: a
// full one reads them all, a partial one only those it touched), and what
// the last walk met folder by folder, for rescans of what changed.
struct Known {
    bool valid = false;
    std::vector<SongDigest> songs;  // sorted by id
    ScanTally tally;
    std::string cacheStamp;         // the cache file as this program left it
};

bool TakeDigests(std::vector<SongDigest>* out) {
    out->clear();
    if (ForEachSeenSongRecord(AddDigest, out) != 0)
        return false;
    std::sort(out->begin(), out->end());
    return true;
}

void CountDifferences(const std::vector<SongDigest>& before, const std::vector<SongDigest>& after, int* added,
                      int* changed, int* removed) {
    *added = *changed = *removed = 0;
    size_t i = 0, j = 0;
    while (i < before.size() || j < after.size()) {
        if (j == after.size() || (i < before.size() && before[i].id < after[j].id)) {
            ++*removed;
            ++i;
        } else if (i == before.size() || after[j].id < before[i].id) {
            ++*added;
            ++j;
        } else {
            *changed += before[i].hash != after[j].hash;
            ++i;
            ++j;
        }
    }
}

std::vector<std::string> MusicFolders() {
    std::vector<std::string> roots;
    ScanSettingsLock lock;
    for (int slot = 0; slot < 3; ++slot)
        if (g_ScanSettings.MusicFolder[slot][0])
            roots.push_back(g_ScanSettings.MusicFolder[slot]);
    return roots;
}

// Records what the database now holds (after a written scan): the songs
// known now.
void Remember(Written* w, const Known& known) {
    if (!known.valid) {
        w->any = false;  // unknown: the next rescan writes
        return;
    }
    ScanSettingsLock lock;
    w->any = true;
    w->outFile = g_ScanJob.outFile;
    w->compress = g_ScanSettings.Compress;
    w->songCount = g_ScanJob.songCount;
    w->totalLength = g_ScanJob.totalLength;
    w->songs = known.songs;
}

bool AddOneDigest(void* context, uint32_t id, SongRecord* rec) {
    return AddDigest(context, id, rec);
}

// Brings known.songs up to date for the IDs a partial rescan touched.
bool UpdateDigests(Known* known, const std::vector<uint32_t>& touched) {
    std::vector<SongDigest> fresh;
    for (uint32_t id : touched) {
        char sql[96];
        snprintf(sql, sizeof(sql), "SELECT * FROM Songs WHERE ID=%u AND Seen=1", (unsigned)id);
        struct Row {
            static int Take(void* context, int columns, char** values, char** names) {
                SongRecord rec;
                memset(&rec, 0, sizeof(rec));
                uint32_t rowId = 0;
                DecodeSongRow(columns, values, names, &rec, &rowId);
                AddOneDigest(context, rowId, &rec);
                return 0;
            }
        };
        if (RunQuery(sql, Row::Take, &fresh) != 0)
            return false;
    }
    std::sort(fresh.begin(), fresh.end());
    // Every touched ID leaves; those still seen come back with their digest.
    std::vector<SongDigest> merged;
    merged.reserve(known->songs.size() + fresh.size());
    size_t t = 0;
    for (const SongDigest& d : known->songs) {
        while (t < touched.size() && touched[t] < d.id)
            ++t;
        if (t < touched.size() && touched[t] == d.id)
            continue;
        merged.push_back(d);
    }
    std::vector<SongDigest> all;
    all.reserve(merged.size() + fresh.size());
    std::merge(merged.begin(), merged.end(), fresh.begin(), fresh.end(), std::back_inserter(all));
    known->songs.swap(all);
    return true;
}

// A full scan that also keeps what it met per folder and the songs seen.
int32_t FullScan(Known* known) {
    StartTally(&known->tally);
    const int32_t count = RunScan();
    FinishTally(&known->tally);
    known->valid = TakeDigests(&known->songs);
    return count;
}

std::string CacheStamp() {
    std::string path;
    {
        ScanSettingsLock lock;
        path = g_ScanSettings.CachePath;
    }
    return SysFileStamp(path) + "|" + SysFileStamp(path + "-wal");
}

// Hands the waiting folder events to the watch. False when reading failed.
bool PumpEvents(SysFolderWatch* sys, MusicWatch* watch) {
    std::vector<SysWatchEvent> events;
    if (!sys->Read(&events))
        return false;
    watch->OnEvents(events, NowMs());
    return true;
}

// One rescan, holding the data folder, on this thread; prints its line.
// *postponed: the last rescan held its write back (see below).
void Rescan(const std::string& trigger, const MusicWatch::Changes& changes, Written* last, Known* known,
            SysFolderWatch* sys, MusicWatch* watch, bool* postponed) {
    g_ScanJob.statusText[0] = '\0';
    g_ScanJob.outFile[0] = '\0';
    RemoveScanLeftovers();
    const int gone = watch->GoneCount();
    // Only what changed, when that gives what a full scan would; the whole
    // library otherwise.
    int32_t count = -1;
    if (!changes.full && known->valid && known->tally.valid()) {
        std::vector<uint32_t> touched;
        // A rescan of part of the library meets the problems of that part
        // only: the report of the last full scan stays as it is (a partial
        // list, or one added to again and again, would tell the operator
        // less than the truth).
        BeginScanProblems();
        count = RunPartialScan(&known->tally, changes.folders, changes.trees, &touched);
        if (count >= 0 && !UpdateDigests(known, touched))
            known->valid = false;
    }
    const bool partial = count >= 0;
    if (count < 0 && !ScanStopRequested())
        count = FullScan(known);
    if (ScanStopRequested())
        return;
    // A file deleted while the walk ran may have been listed and then found
    // unreadable, which the cache keeps as a song without tags. The rescan
    // that the deletion starts anyway writes the truth; once, so changes
    // that never stop cannot hold every write back.
    if (PumpEvents(sys, watch) && watch->GoneCount() != gone && !*postponed) {
        *postponed = true;
        PrintLog("Rescan after %s: files went away while it ran; music database not written yet, a rescan follows.",
                 trigger.c_str());
        return;
    }
    *postponed = false;
    // The problem report follows the rescan's line, whatever it says.
    struct ReportAfter {
        bool partial;
        ~ReportAfter() {
            if (!ScanStopRequested() && !partial)
                ReportScanProblems();
        }
    } reportAfter{partial};
    std::string outFile;
    bool compress;
    {
        ScanSettingsLock lock;
        outFile = g_ScanSettings.OutFile;
        compress = g_ScanSettings.Compress;
    }
    const char* head = "Rescan after ";
    if (g_ScanJob.statusText[0]) {
        PrintLog("%s%s: the scan failed; music database not written: %s", head, trigger.c_str(),
                 ScanResultText().c_str());
        return;
    }
    if (count < 1) {
        PrintLog("%s%s: music database not written: %s", head, trigger.c_str(), kStatusNoFiles);
        return;
    }
    if (g_ScanJob.storeFailures > 0) {
        PrintLog("%s%s: music database not written: songs not stored in the scan cache: %d (%s)", head,
                 trigger.c_str(), (int)g_ScanJob.storeFailures,
                 g_ScanJob.storeError[0] ? g_ScanJob.storeError : "unknown error");
        return;
    }
    int added = 0, changed = 0, removed = 0;
    if (known->valid)
        CountDifferences(last->songs, known->songs, &added, &changed, &removed);
    char counts[128];
    snprintf(counts, sizeof(counts), "%d %s added, %d changed, %d removed", added, added == 1 ? "song" : "songs",
             changed, removed);
    SysFileStatus st;
    const bool same = known->valid && last->any && added + changed + removed == 0 && last->outFile == outFile &&
                      last->compress == compress && last->songCount == g_ScanJob.songCount &&
                      last->totalLength == g_ScanJob.totalLength && SysFileStat(outFile.c_str(), &st);
    if (same) {
        PrintLog("%s%s: %s; music database %s left as it is.", head, trigger.c_str(), counts, outFile.c_str());
        return;
    }
    WriteMusicDatabase(count, g_ScanJob.totalLength);
    if (ScanStopRequested())
        return;
    if (g_ScanJob.statusText[0]) {
        PrintLog("%s%s: %s; music database not written: %s", head, trigger.c_str(), counts,
                 ScanResultText().c_str());
        return;
    }
    PrintLog("%s%s: %s; music database written to %s (%d files).", head, trigger.c_str(), counts,
             g_ScanJob.outFile, (int)count);
    Remember(last, *known);
}

int RunWatch(const Options& o) {
    SysFolderWatch sys;
    std::string error;
    if (!sys.Open(&error)) {
        fprintf(stderr, "songsweep-cli: cannot watch folders: %s\n", error.c_str());
        CloseCache();
        return 1;
    }
    MusicWatch watch(&sys, o.settleMs, o.intervalMs, Notice);
    Known known;
    watch.SetPollInterval(o.pollMs);
    SysMountTable mounts;
    if (mounts.Open())
        watch.FollowMounts(&mounts);
    Written last;
    // The first scan lists its problems; a rescan's line is followed by the
    // summary alone (the list is in the report).

    // The first scan, as without --watch. The watches are in place before
    // it starts, so a change made while it runs starts a rescan.
    bool waited, busy;
    if (!TakeDataFolder(o, ScanSink(), &waited, &busy)) {
        CloseCache();
        return SysStopSignalled() ? 0 : busy ? kExitDataFolderBusy : 1;
    }
    if (int status = ApplyOverrides(o)) {
        CloseCache();
        UnlockDataFolder();
        return status;
    }
    watch.SetRoots(MusicFolders(), NowMs());
    // The first scan is a full one: what changes from here on is what the
    // next rescan looks at.
    watch.TakeTrigger();
    if (o.wipe)
        WipeCache();
    StartTally(&known.tally);
    ScanLog = FirstScanLog;
    const bool firstWritten = RunScanJob();
    ScanLog = PrintLog;
    FinishTally(&known.tally);
    known.valid = TakeDigests(&known.songs);
    if (firstWritten)
        Remember(&last, known);
    std::string why;
    if (!o.Overridden() && !ScanStopRequested() && !SaveScanSettings(&why))
        fprintf(stderr, "songsweep-cli: settings not saved: %s\n", why.c_str());
    CloseCache();
    known.cacheStamp = CacheStamp();
    UnlockDataFolder();
    if (!ScanStopRequested()) {
        // Said before it is needed: a library that outgrows the limit is
        // watched only in part, with full rescans in between.
        const size_t needed = watch.WatchesNeeded();
        const int limit = sys.Limit();
        if (limit < 0)
            PrintLog("Folder watches: %zu needed; the system's limit per user (%s) is not known.", needed,
                     kSysWatchLimitSetting);
        else if (needed <= (size_t)limit && !watch.WatchesMissing())
            PrintLog("Folder watches: %zu needed, %d allowed per user (%s).", needed, limit, kSysWatchLimitSetting);
        else
            PrintLog("Folder watches: %zu needed, %d allowed per user: set %s to at least %zu, more if other "
                     "programs of this user watch folders (as root: sysctl %s=%zu; a file in /etc/sysctl.d/ "
                     "keeps it).",
                     needed, limit, kSysWatchLimitSetting, needed, kSysWatchLimitSetting,
                     std::max<size_t>(needed * 2, 524288));
        PrintLog("Watching %zu folders for changes.", watch.WatchCount());
    }

    bool sawBusy = false, postponed = false;
    std::vector<SysWatchEvent> events;
    while (!SysStopSignalled()) {
        int64_t now = NowMs();
        int64_t wait = watch.MsUntilNext(now);
        if (watch.ScanDue(now)) {
            std::string message;
            const DataLockResult r = LockDataFolder(false, &message);
            if (r == DATA_LOCK_TAKEN) {
                sawBusy = false;
                SetProblemLogLines(0);
                // Another program wrote the cache (a scan from a window, a
                // wipe): its rows and flags are no longer those the tally
                // describes.
                if (CacheStamp() != known.cacheStamp)
                    known.tally.Invalidate();
                // A window may have saved other settings while it held the
                // data folder.
                if (!InitScannerCore(QuietLog, nullptr, SCAN_VARIANT_SONGSWEEP2, o.DataDir()) ||
                    ApplyOverrides(o) != 0) {
                    known.tally.Invalidate();  // what changed is not looked at now
                    PrintLog("Rescan after %s: the scan failed; music database not written: cannot open the scan "
                             "cache",
                             watch.TakeTrigger().c_str());
                } else {
                    const std::vector<std::string> roots = MusicFolders();
                    std::vector<std::string> watched = watch.roots();
                    std::vector<std::string> wanted;
                    for (const std::string& r : roots)
                        wanted.push_back(r.size() > 1 && r.back() == '/' ? r.substr(0, r.size() - 1) : r);
                    if (wanted != watched)
                        watch.SetRoots(roots, NowMs());
                    MusicWatch::Changes changes;
                    const std::string trigger = watch.TakeTrigger(&changes);
                    Rescan(trigger, changes, &last, &known, &sys, &watch, &postponed);
                }
                CloseCache();
                known.cacheStamp = CacheStamp();
                UnlockDataFolder();
                continue;
            }
            if (!sawBusy) {
                PrintLog("%s Waiting for it...", message.c_str());
                sawBusy = true;
            }
            wait = 250;
        }
        const int fds[3] = {sys.fd(), SysStopSignalFd(), mounts.fd()};
        const uint32_t ready = SysWaitReadable(fds, 3, (int)std::min<int64_t>(wait, 60000), 1u << 2);
        now = NowMs();
        if (ready & 4)
            watch.OnMountsChanged(now);
        if (ready & 1) {
            events.clear();
            if (!sys.Read(&events)) {
                fprintf(stderr, "songsweep-cli: reading folder events failed\n");
                return 1;
            }
            watch.OnEvents(events, now);
        }
        watch.OnTick(now);
    }
    PrintLog("Stopped watching.");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool settleGiven = false, intervalGiven = false, pollGiven = false;

    for (int i = 1; i < argc; ++i) {
        std::string value;
        const char* arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0)
            return Usage(nullptr);
        if (strcmp(arg, "--version") == 0) {
            printf("songsweep-cli %s\n", LUMA_VERSION);
            return 0;
        }
        if (TakeValue(argc, argv, &i, "--folder", &value)) {
            if (value == "\x01" || value.empty())
                return Usage("--folder needs a folder");
            if (o.folders.size() == 3)
                return Usage("at most three --folder options");
            o.folders.push_back(value);
        } else if (TakeValue(argc, argv, &i, "--out", &value)) {
            if (value == "\x01" || value.empty())
                return Usage("--out needs a file name");
            o.outFile = value;
            o.haveOut = true;
        } else if (TakeValue(argc, argv, &i, "--data-dir", &value)) {
            if (value == "\x01" || value.empty())
                return Usage("--data-dir needs a folder");
            // Absolute, as the paths derived from it end up in scanner.conf
            // and must name the same files from any working folder.
            o.dataDir = AbsolutePath(value);
        } else if (TakeValue(argc, argv, &i, "--threads", &value)) {
            char* end = nullptr;
            long n = value == "\x01" ? 0 : strtol(value.c_str(), &end, 10);
            if (value == "\x01" || value.empty() || *end || n < 1 || n > 256)
                return Usage("--threads needs a number from 1 to 256");
            o.threads = (int)n;
        } else if (TakeValue(argc, argv, &i, "--settle", &value)) {
            char* end = nullptr;
            double v = value == "\x01" ? -1 : strtod(value.c_str(), &end);
            if (value == "\x01" || value.empty() || *end || !(v >= 0 && v <= 3600))
                return Usage("--settle needs a number of seconds from 0 to 3600");
            o.settleMs = (int64_t)(v * 1000 + 0.5);
            settleGiven = true;
        } else if (TakeValue(argc, argv, &i, "--interval", &value)) {
            char* end = nullptr;
            double v = value == "\x01" ? -1 : strtod(value.c_str(), &end);
            if (value == "\x01" || value.empty() || *end || !(v > 0 && v <= 10080))
                return Usage("--interval needs a number of minutes from 1 second to 10080");
            o.intervalMs = std::max<int64_t>(1000, (int64_t)(v * 60000 + 0.5));
            intervalGiven = true;
        } else if (TakeValue(argc, argv, &i, "--poll", &value)) {
            char* end = nullptr;
            double v = value == "\x01" ? -1 : strtod(value.c_str(), &end);
            if (value == "\x01" || value.empty() || *end || !(v >= 1 && v <= 86400))
                return Usage("--poll needs a number of seconds from 1 to 86400");
            o.pollMs = (int64_t)(v * 1000 + 0.5);
            pollGiven = true;
        } else if (strcmp(arg, "--watch") == 0) {
            o.watch = true;
        } else if (strcmp(arg, "--compress") == 0) {
            o.compress = true;
        } else if (strcmp(arg, "--wipe-cache") == 0) {
            o.wipe = true;
        } else if (TakeValue(argc, argv, &i, "--report", &value)) {
            if (value == "\x01" || value.empty())
                return Usage("--report needs a file name");
            o.report = AbsolutePath(value);
        } else if (strcmp(arg, "--quiet") == 0) {
            quiet = true;
        } else if (strcmp(arg, "--no-wait") == 0) {
            o.noWait = true;
        } else if (strcmp(arg, "--accept-removals") == 0) {
            o.acceptRemovals = true;
        } else {
            return Usage((std::string("unknown option ") + arg).c_str());
        }
    }
    if ((settleGiven || intervalGiven || pollGiven) && !o.watch)
        return Usage("--settle, --interval and --poll go with --watch");

    interactive = isatty(fileno(stdout)) != 0 && !o.watch && !quiet;
    // From here a stop signal ends the scan cleanly instead of killing the
    // program in the middle of a write.
    if (!SysCatchStopSignals(RequestScanStop)) {
        fprintf(stderr, "songsweep-cli: cannot catch stop signals\n");
        return 1;
    }
    if (!InitScannerCore(ScanSink(), nullptr, SCAN_VARIANT_SONGSWEEP2, o.DataDir())) {
        fprintf(stderr, "Error initializing Scanner Core! (%s)\n", ScannerCoreProblem().c_str());
        return 1;
    }
    SetProblemReportCopy(o.report);
    // A terminal or a log file has room for every problem.
    SetProblemLogLines(-1);
    SetScanReaderThreads(o.threads);
    // For the first scan and, in watch mode, every rescan.
    SetAcceptRemovals(o.acceptRemovals);
    // Nothing reads a file with a current cached row, so nothing is gained
    // by opening it for the test on every rescan.
    SetZeroTestOnlyWhenRead(true);
    return o.watch ? RunWatch(o) : RunOnce(o);
}
