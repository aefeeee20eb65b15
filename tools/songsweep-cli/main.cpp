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
#include <string>
#include <vector>

#include "luma_version.h"
#include "musicdb.h"
#include "musicwatch.h"
#include "scanner.h"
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
    "  --no-wait        when another scanner is using the data folder, stop\n"
    "                   at once (exit status 3) instead of waiting for it\n"
    "  --threads N      threads reading the tags of new or changed files\n"
    "                   (default: one per core; 1 reads on one thread); the\n"
    "                   results are the same for every N\n"
    "  --watch          after the scan, stay running: watch the music folders\n"
    "                   and rescan after each change (see below)\n"
    "  --settle SECONDS with --watch: rescan once no change came for this\n"
    "                   long (default 5)\n"
    "  --interval MINUTES with --watch: while some folders cannot be watched,\n"
    "                   rescan everything this often (default 15)\n"
    "  --help           show this text\n"
    "  --version        show the program's name and version\n"
    "\n"
    "An .mp3 file whose first 4096 bytes are all zero is skipped and logged,\n"
    "as in the scanner dialog, but only when the file is to be read: one\n"
    "with a cached row of the same modification time is not opened for the\n"
    "test.\n"
    "\n"
    "One scan at a time uses a data folder: while a scanner window or another\n"
    "songsweep-cli scans it, this one waits for its turn (or, with --no-wait,\n"
    "stops). scanner.conf is saved back only when none of --folder, --out\n"
    "and --compress was given. Exit status: 0 when the database was written,\n"
    "1 when the scan or the write failed (the reason is printed) or SIGTERM\n"
    "or SIGINT stopped it (the previous database stays), 2 for wrong\n"
    "options, 3 when --no-wait found the data folder in use.\n"
    "\n"
    "With --watch the data folder is taken for each scan only, so a scanner\n"
    "window can scan between two. A rescan writes the database only when the\n"
    "songs differ from what it last wrote, and prints one line: what started\n"
    "it, the songs added, changed and removed, and where the database went or\n"
    "why not. A failed rescan is retried at the next change. SIGTERM or\n"
    "SIGINT ends watch mode (a scan under way is dropped; the last database\n"
    "stays) with exit status 0.\n";

// Exit status when --no-wait finds the data folder taken by another scan.
const int kExitDataFolderBusy = 3;

std::mutex outputLock;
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
    std::string outFile, dataDir;
    bool haveOut = false, compress = false, wipe = false, noWait = false;
    int threads = 0;
    bool watch = false;
    int64_t settleMs = 5000;
    int64_t intervalMs = 15 * 60000;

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
    if (!TakeDataFolder(o, PrintLog, &waited, &busy)) {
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
    return 0;
}

// ---- Watch mode -----------------------------------------------------------------

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

// Records what the database now holds (after a written scan).
void Remember(Written* w) {
    std::vector<SongDigest> songs;
    if (!TakeDigests(&songs)) {
        w->any = false;  // unknown: the next rescan writes
        return;
    }
    ScanSettingsLock lock;
    w->any = true;
    w->outFile = g_ScanJob.outFile;
    w->compress = g_ScanSettings.Compress;
    w->songCount = g_ScanJob.songCount;
    w->totalLength = g_ScanJob.totalLength;
    w->songs.swap(songs);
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
void Rescan(const std::string& trigger, Written* last, SysFolderWatch* sys, MusicWatch* watch, bool* postponed) {
    g_ScanJob.statusText[0] = '\0';
    g_ScanJob.outFile[0] = '\0';
    RemoveScanLeftovers();
    const int gone = watch->GoneCount();
    const int32_t count = RunScan();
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
    std::vector<SongDigest> now;
    const bool known = TakeDigests(&now);
    int added = 0, changed = 0, removed = 0;
    if (known)
        CountDifferences(last->songs, now, &added, &changed, &removed);
    char counts[128];
    snprintf(counts, sizeof(counts), "%d %s added, %d changed, %d removed", added, added == 1 ? "song" : "songs",
             changed, removed);
    SysFileStatus st;
    const bool same = known && last->any && added + changed + removed == 0 && last->outFile == outFile &&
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
    Remember(last);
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
    Written last;

    // The first scan, as without --watch. The watches are in place before
    // it starts, so a change made while it runs starts a rescan.
    bool waited, busy;
    if (!TakeDataFolder(o, PrintLog, &waited, &busy)) {
        CloseCache();
        return SysStopSignalled() ? 0 : busy ? kExitDataFolderBusy : 1;
    }
    if (int status = ApplyOverrides(o)) {
        CloseCache();
        UnlockDataFolder();
        return status;
    }
    watch.SetRoots(MusicFolders(), NowMs());
    if (o.wipe)
        WipeCache();
    if (RunScanJob())
        Remember(&last);
    std::string why;
    if (!o.Overridden() && !ScanStopRequested() && !SaveScanSettings(&why))
        fprintf(stderr, "songsweep-cli: settings not saved: %s\n", why.c_str());
    CloseCache();
    UnlockDataFolder();
    if (!ScanStopRequested())
        PrintLog("Watching %zu folders for changes.", watch.WatchCount());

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
                // A window may have saved other settings while it held the
                // data folder.
                if (!InitScannerCore(QuietLog, nullptr, SCAN_VARIANT_SONGSWEEP2, o.DataDir()) ||
                    ApplyOverrides(o) != 0) {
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
                    Rescan(watch.TakeTrigger(), &last, &sys, &watch, &postponed);
                }
                CloseCache();
                UnlockDataFolder();
                continue;
            }
            if (!sawBusy) {
                PrintLog("%s Waiting for it...", message.c_str());
                sawBusy = true;
            }
            wait = 250;
        }
        const int fds[2] = {sys.fd(), SysStopSignalFd()};
        const uint32_t ready = SysWaitReadable(fds, 2, (int)std::min<int64_t>(wait, 60000));
        now = NowMs();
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
    bool settleGiven = false, intervalGiven = false;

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
        } else if (strcmp(arg, "--watch") == 0) {
            o.watch = true;
        } else if (strcmp(arg, "--compress") == 0) {
            o.compress = true;
        } else if (strcmp(arg, "--wipe-cache") == 0) {
            o.wipe = true;
        } else if (strcmp(arg, "--no-wait") == 0) {
            o.noWait = true;
        } else {
            return Usage((std::string("unknown option ") + arg).c_str());
        }
    }
    if ((settleGiven || intervalGiven) && !o.watch)
        return Usage("--settle and --interval go with --watch");

    interactive = isatty(fileno(stdout)) != 0 && !o.watch;
    // From here a stop signal ends the scan cleanly instead of killing the
    // program in the middle of a write.
    if (!SysCatchStopSignals(RequestScanStop)) {
        fprintf(stderr, "songsweep-cli: cannot catch stop signals\n");
        return 1;
    }
    if (!InitScannerCore(PrintLog, nullptr, SCAN_VARIANT_SONGSWEEP2, o.DataDir())) {
        fprintf(stderr, "Error initializing Scanner Core! (%s)\n", ScannerCoreProblem().c_str());
        return 1;
    }
    SetScanReaderThreads(o.threads);
    // Nothing reads a file with a current cached row, so nothing is gained
    // by opening it for the test on every rescan.
    SetZeroTestOnlyWhenRead(true);
    return o.watch ? RunWatch(o) : RunOnce(o);
}
