#include "scanner.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>

#include <sqlite3.h>

#include "GenLib.h"
#include "config.h"
#include "enginepath.h"
#include "musicdb.h"
#include "replacefile.h"
#include "scancache.h"
#include "scankeep.h"
#include "scanproblems.h"
#include "scanwalk.h"
#include "sysfile.h"

ScanSettings g_ScanSettings;
ScanJob g_ScanJob;

const char* const kStatusNoFiles = "No files found! Double-check your Music folders!";
const char* const kStatusSaveFailed = "Error saving file! Make sure it is not in use...";
const char* const kStatusOpenOutput = "Error opening output file!";
const char* const kStatusCompressFailed = "Error compressing data!";
const char* const kStatusWriteOutput = "Error writing output file!";
const char* const kStatusReplaceOutput = "Error replacing output file!";
const char* const kStatusCacheDamaged = "The scan cache is damaged! Wipe the cache to start a new one.";
const char* const kStatusStoreFailedFormat =
    "Songs not stored in the scan cache: %d (%s); the music database was not written.";
const char* const kStatusCacheFailed = "The scan cache cannot be used; the music database was not written.";

std::string ScanResultText() {
    std::string text = g_ScanJob.statusText;
    if (!text.empty() && g_ScanJob.statusCause[0])
        text += std::string(" (") + g_ScanJob.statusCause + ")";
    return text;
}

namespace {

void DiscardLog(const char*, ...) {}

RecursiveLock settingsLock;
std::string coreProblem;  // why the last InitScannerCore failed
std::atomic<int> scanVariant{SCAN_VARIANT_SONGSWEEP};
std::atomic<int> readerThreads{0};
std::atomic<bool> zeroTestWhenRead{false};
// The last RunScan walked its folders to the end: its problems are worth a
// report.
bool walkedLast = false;

bool EndsWithSeparator(const char* path) {
    size_t n = strlen(path);
    return n > 0 && path[n - 1] == kSysPathSepChar;
}

// Copies a folder into a path field with a final separator. False, field
// untouched, when it does not fit.
bool SetFolder(char* field, const char* folder) {
    std::string f(folder);
    if (!f.empty() && f.back() != kSysPathSepChar)
        f += kSysPathSepChar;
    if (f.size() > SCAN_MAX_PATH - 1)
        return false;
    quill::strlcpy(field, f.c_str(), SCAN_MAX_PATH);
    return true;
}

// data folder + name into a path field; false when it does not fit.
bool JoinPath(char* field, const char* folder, const char* name) {
    char* joined = zmprintf("%s%s", folder, name);
    if (!joined)
        return false;
    bool fits = strlen(joined) <= SCAN_MAX_PATH - 1;
    if (fits)
        quill::strlcpy(field, joined, SCAN_MAX_PATH);
    ZFREE(joined);
    return fits;
}

bool RunScanJobHeld();

// A cache file that SQLite cannot read as a database will fail every scan
// until it is replaced; only wiping the cache does that.
void ReportDamagedCache(int rc) {
    if (!IsDamagedCacheError(rc))
        return;
    char path[SCAN_MAX_PATH];
    {
        ScanSettingsLock lock;
        quill::strlcpy(path, g_ScanSettings.CachePath, sizeof(path));
    }
    ScanLog("The scan cache %s is damaged or is not a scan cache: wipe the cache (Delete Scan Cache, or "
            "songsweep-cli --wipe-cache) to start a new one.",
            path);
    quill::strlcpy(g_ScanJob.statusText, kStatusCacheDamaged, sizeof(g_ScanJob.statusText));
}

// The hold on the data folder lock was taken by StartScanJob for this job.
unsigned JobRoutine(ThreadRecord* rec) {
    RunScanJobHeld();
    UnlockDataFolder();
    rec->finish(rec);
    return 0;
}

void ResetJobCounters() {
    g_ScanJob.songCount = 0;
    g_ScanJob.totalLength = 0;
    g_ScanJob.cacheHits = 0;
    g_ScanJob.cacheMisses = 0;
    g_ScanJob.dirCount = 0;
    g_ScanJob.skipCount = 0;
    g_ScanJob.dirQueue.clear();
    g_ScanJob.dirRoot.clear();
    g_ScanJob.storeFailures = 0;
    g_ScanJob.storeError[0] = '\0';
    g_ScanJob.statusCause[0] = '\0';
    g_ScanJob.keptCount = 0;
    g_ScanJob.folderLost = false;
    g_ScanJob.emptyFolders.clear();
}

}  // namespace

ScanLogSink ScanLog = DiscardLog;
ScanLogSink DebugLog = DiscardLog;

void LockScanSettings() {
    settingsLock.Lock();
}

void UnlockScanSettings() {
    settingsLock.Unlock();
}

ScanVariant GetScanVariant() {
    return (ScanVariant)scanVariant.load();
}

void SetScanVariant(ScanVariant variant) {
    scanVariant = variant;
}

void SetScanReaderThreads(int threads) {
    readerThreads = threads < 0 ? 0 : threads;
}

int GetScanReaderThreads() {
    return readerThreads.load();
}

void SetZeroTestOnlyWhenRead(bool on) {
    zeroTestWhenRead = on;
}

bool GetZeroTestOnlyWhenRead() {
    return zeroTestWhenRead.load();
}

bool InitScannerCore(ScanLogSink scanLog, ScanLogSink debugLog, ScanVariant variant, const char* dataFolder) {
    CloseCache();
    ScanLog = scanLog ? scanLog : DiscardLog;
    DebugLog = debugLog ? debugLog : DiscardLog;
    SetScanVariant(variant);
    // A fresh start shows nothing of an earlier run in the same process.
    ResetJobCounters();
    g_ScanJob.statusText[0] = '\0';
    g_ScanJob.statusCause[0] = '\0';
    g_ScanJob.outFile[0] = '\0';

    bool pathsFit;
    {
        ScanSettingsLock lock;
        memset(&g_ScanSettings, 0, sizeof(g_ScanSettings));
        if (dataFolder && *dataFolder) {
            SysMakeFolder(dataFolder);
            pathsFit = SetFolder(g_ScanSettings.DataFolder, dataFolder);
        } else {
            char* folder = GetUserConfigFolder();
            pathsFit = folder && SetFolder(g_ScanSettings.DataFolder, folder);
            if (folder)
                ZFREE(folder);
        }
        const char* f = g_ScanSettings.DataFolder;
        pathsFit = pathsFit && JoinPath(g_ScanSettings.ConfigPath, f, "scanner.conf") &&
                   JoinPath(g_ScanSettings.CachePath, f, "music.db") &&
                   JoinPath(g_ScanSettings.OutFile, f, "music.lmd");
    }
    if (!pathsFit) {
        DebugLog("The data folder path is too long.\n");
        coreProblem = "the data folder's path is too long";
        return false;
    }
    LoadScanSettings();
    const bool opened = OpenCache(g_ScanSettings.CachePath);
    coreProblem = opened ? "" : "the scan cache cannot be opened: " + CacheOpenProblem();
    return opened;
}

std::string ScannerCoreProblem() {
    return coreProblem;
}

void LoadScanSettings() {
    char path[SCAN_MAX_PATH];
    {
        ScanSettingsLock lock;
        quill::strlcpy(path, g_ScanSettings.ConfigPath, sizeof(path));
    }
    FILE* fp = fopen(path, "rb");
    if (!fp)
        return;
    Universal_Config cfg;
    bool parsed = cfg.LoadConfig(fp, path, nullptr);
    fclose(fp);
    if (!parsed)
        return;

    ScanSettingsLock lock;
    const char* out = cfg.GetValueString("Main", "OutFile");
    // A value too long for the field is ignored rather than cut: a cut path
    // would name some other file.
    if (out && strlen(out) <= SCAN_MAX_PATH - 1)
        quill::strlcpy(g_ScanSettings.OutFile, out, sizeof(g_ScanSettings.OutFile));
    g_ScanSettings.Compress = cfg.GetValueLong("Main", "Compress") > 0;
    g_ScanSettings.useJSON = cfg.GetValueLong("Main", "useJSON") > 0;
    ConfigSection* main = cfg.GetSection("Main", false);
    for (int i = 0; i < 3; ++i) {
        char key[32];
        snprintf(key, sizeof(key), "MusicFolder%d", i);
        QS_VALUE* v = cfg.GetSectionValue(main, key);
        if (v && v->type == QS_TYPE_STRING && v->sval && *v->sval)
            SetFolder(g_ScanSettings.MusicFolder[i], v->sval);
    }
}

namespace {

void ReportSaveProblem(const std::string& problem, std::string* why) {
    DebugLog("Settings not saved: %s\n", problem.c_str());
    if (why)
        *why = problem;
}

// Writes cfg to the settings file: aside and swapped in, so a failed write
// keeps the old settings; a settings file that is a link is replaced where
// the link points. Returns "" or the reason it was not saved.
std::string WriteSettingsFile(Universal_Config& cfg, const char* configPath, const char* dataFolder) {
    const std::string target = ReplaceTarget(configPath);
    // Settings this user cannot read or write are someone else's to keep:
    // replacing them would lose them.
    SysFileStatus st;
    if (SysFileStat(target.c_str(), &st) && !SysCanReadAndWrite(target.c_str()))
        return target + " cannot be read and written by this user; it was left as it is";
    FileReplacement file;
    FILE* fp = file.Begin(target, ".tmp", dataFolder);
    if (!fp)
        return "cannot create a temporary file beside " + target + ": " + file.error();
    // WriteConfig closes the stream itself.
    errno = 0;
    const bool written = cfg.WriteConfig(fp);
    // The writer's own failure (a full or failing disk) is only in errno.
    const int writeErrno = written ? 0 : errno;
    switch (file.CommitClosed(!written)) {
    case FileReplacement::OK:
        return "";
    case FileReplacement::FAILED_REPLACE:
        return "cannot replace " + target + ": " + file.error();
    default:
        if (writeErrno)
            return "cannot write " + target + ": " + strerror(writeErrno);
        return "cannot write " + target + (file.error().empty() ? "" : ": " + file.error());
    }
}

// The settings file's text from a copy of the settings (the values are
// pointed to, not copied).
void BuildSettingsConfig(ScanSettings& s, Universal_Config& cfg) {
    ConfigSection* main = cfg.GetSection("Main", true);
    QS_VALUE v;
    v.type = QS_TYPE_STRING;
    v.sval = s.OutFile;
    cfg.SetSectionValue(main, "OutFile", &v);
    v.type = QS_TYPE_LONG;
    v.lval = s.Compress ? 1 : 0;
    cfg.SetSectionValue(main, "Compress", &v);
    v.type = QS_TYPE_LONG;
    v.lval = s.useJSON ? 1 : 0;
    cfg.SetSectionValue(main, "useJSON", &v);
    for (int i = 0; i < 3; ++i) {
        if (!s.MusicFolder[i][0])
            continue;
        char key[32];
        snprintf(key, sizeof(key), "MusicFolder%d", i);
        v.type = QS_TYPE_STRING;
        v.sval = s.MusicFolder[i];
        cfg.SetSectionValue(main, key, &v);
    }
}

SettingsSaveResult SaveSettings(bool wait, std::string* waitText, std::string* why) {
    ScanSettings s;
    {
        ScanSettingsLock lock;
        s = g_ScanSettings;
    }
    std::string problem, holder;
    switch (LockDataFolder(wait, &problem, &holder)) {
    case DATA_LOCK_TAKEN:
        break;
    case DATA_LOCK_BUSY:
        if (!wait) {
            if (waitText)
                *waitText = "Waiting for " + (holder.empty() ? std::string("another scanner") : holder) +
                            " to finish its scan before saving the settings...";
            return SETTINGS_WAITING;
        }
        // fall through
    default:
        ReportSaveProblem(problem, why);
        return SETTINGS_NOT_SAVED;
    }
    Universal_Config cfg;
    BuildSettingsConfig(s, cfg);
    problem = WriteSettingsFile(cfg, s.ConfigPath, s.DataFolder);
    UnlockDataFolder();
    if (problem.empty())
        return SETTINGS_SAVED;
    ReportSaveProblem(problem, why);
    return SETTINGS_NOT_SAVED;
}

}  // namespace

bool SaveScanSettings(std::string* why) {
    return SaveSettings(true, nullptr, why) == SETTINGS_SAVED;
}

SettingsSaveResult TrySaveScanSettings(std::string* waitText, std::string* why) {
    return SaveSettings(false, waitText, why);
}

ThreadRecord* StartScanJob(std::string* refusal) {
    std::string message;
    const DataLockResult taken = LockDataFolder(false, &message);
    if (taken != DATA_LOCK_TAKEN) {
        if (taken == DATA_LOCK_BUSY)
            message += " Try again when its scan has finished.";
        DebugLog("Scan refused: %s\n", message.c_str());
        if (refusal)
            *refusal = message;
        return nullptr;
    }
    if (refusal)
        refusal->clear();
    ThreadRecord* rec = StartThread(JobRoutine, nullptr, nullptr);
    if (!rec)
        UnlockDataFolder();
    return rec;
}

bool IsScanRunning() {
    return RunningThreadCount() > 0;
}

bool WaitForScanEnd(int timeoutMs) {
    return WaitForNoRunningThreads(timeoutMs);
}

int32_t RunScan() {
    BeginScanProblems();
    walkedLast = false;
    char* err = nullptr;
    int rc = EnsureSongsTable(&err);
    if (rc != SQLITE_OK) {
        ScanLog("SQL error while creating table: %s\n", err ? err : "");
        ReportDamagedCache(rc);
        // Not "No files found!": the folders were never looked at.
        if (!g_ScanJob.statusText[0]) {
            quill::strlcpy(g_ScanJob.statusText, kStatusCacheFailed, sizeof(g_ScanJob.statusText));
            ScanSettingsLock lock;
            snprintf(g_ScanJob.statusCause, sizeof(g_ScanJob.statusCause), "%s: %s", g_ScanSettings.CachePath,
                     err ? err : sqlite3_errstr(rc));
        }
        sqlite3_free(err);
        return 0;
    }
    BeginSeenPass();
    ResetJobCounters();

    char folders[3][SCAN_MAX_PATH];
    {
        ScanSettingsLock lock;
        memcpy(folders, g_ScanSettings.MusicFolder, sizeof(folders));
    }
    BeginWalk();
    std::string roots[3];
    for (int slot = 0; slot < 3; ++slot) {
        char* folder = folders[slot];
        folder[SCAN_MAX_PATH - 1] = '\0';
        if (!folder[0])
            continue;
        std::string f(folder);
        if (!EndsWithSeparator(folder))
            f += kSysPathSepChar;
        roots[slot] = f;
    }
    BeginKeep(roots);
    for (int slot = 0; slot < 3; ++slot)
        if (!roots[slot].empty())
            QueueMusicFolder(roots[slot], slot);

    ScanLog("Beginning file scan...");
    const int64_t started = (int64_t)time(nullptr);
    while (!g_ScanJob.dirQueue.empty() && !ScanStopRequested() && !CacheWritesFailing() && !ScanFolderLost()) {
        std::string dir = g_ScanJob.dirQueue.front();
        g_ScanJob.dirQueue.pop_front();
        int root = 0;
        if (!g_ScanJob.dirRoot.empty()) {
            root = g_ScanJob.dirRoot.front();
            g_ScanJob.dirRoot.pop_front();
        }
        ScanDir(dir.c_str(), root);
    }
    FinishWalk();
    if (CacheWritesFailing()) {
        char cachePath[SCAN_MAX_PATH];
        {
            ScanSettingsLock lock;
            quill::strlcpy(cachePath, g_ScanSettings.CachePath, sizeof(cachePath));
        }
        ScanLog("The scan stops: the scan cache %s cannot be written (%s).", cachePath,
                g_ScanJob.storeError[0] ? g_ScanJob.storeError : "unknown error");
    }
    FinishScanProblems();
    walkedLast = !ScanStopRequested() && !ScanFolderLost();
    const int64_t elapsed = (int64_t)time(nullptr) - started;
    ScanLog("%d files scanned in %" PRId64 " seconds... (%d/%d)", (int)g_ScanJob.songCount, elapsed,
            (int)g_ScanJob.cacheHits, (int)g_ScanJob.cacheMisses);
    FinishKeep();
    if (ScanStopRequested() || ScanFolderLost() || CacheWritesFailing()) {
        // A walk cut short met only some of the songs: the seen flags keep
        // the last complete scan, which the next scan's keeping relies on.
        AbandonSeenPass();
        if (ScanFolderLost()) {
            g_ScanJob.folderLost = true;
            quill::strlcpy(g_ScanJob.statusText, FolderLostText().c_str(), sizeof(g_ScanJob.statusText));
        }
    } else {
        FinishSeenPass();
    }
    return g_ScanJob.songCount;
}

bool RunScanJob() {
    std::string problem;
    if (LockDataFolder(true, &problem) != DATA_LOCK_TAKEN) {
        ResetJobCounters();
        g_ScanJob.outFile[0] = '\0';
        quill::strlcpy(g_ScanJob.statusText, problem.c_str(), sizeof(g_ScanJob.statusText));
        ScanLog("%s", g_ScanJob.statusText);
        return false;
    }
    const bool written = RunScanJobHeld();
    UnlockDataFolder();
    return written;
}

namespace {

bool RunScanJobHeld() {
    ResetJobCounters();
    g_ScanJob.statusText[0] = '\0';
    g_ScanJob.statusCause[0] = '\0';
    g_ScanJob.outFile[0] = '\0';
    RemoveScanLeftovers();
    const int32_t count = RunScan();
    if (ScanStopRequested()) {
        // A walk cut short would tell the bot that every song it did not
        // reach is gone.
        quill::strlcpy(g_ScanJob.statusText, kStatusStopped, sizeof(g_ScanJob.statusText));
    } else if (g_ScanJob.folderLost) {
        // statusText says which folder went away; the same reason.
    } else if (count < 1) {
        if (!g_ScanJob.statusText[0])
            quill::strlcpy(g_ScanJob.statusText, kStatusNoFiles, sizeof(g_ScanJob.statusText));
    } else if (g_ScanJob.storeFailures > 0) {
        // A database without the songs the cache refused would tell the bot
        // they are gone; the previous one is closer to the truth.
        // Formatted in full, then cut to the field: a long SQL error text
        // may cost the end of the line, never the count.
        char text[SCAN_MAX_STATUS * 2];
        snprintf(text, sizeof(text), kStatusStoreFailedFormat, (int)g_ScanJob.storeFailures,
                 g_ScanJob.storeError[0] ? g_ScanJob.storeError : "unknown error");
        quill::strlcpy(g_ScanJob.statusText, text, sizeof(g_ScanJob.statusText));
        ScanSettingsLock lock;
        quill::strlcpy(g_ScanJob.statusCause, g_ScanSettings.CachePath, sizeof(g_ScanJob.statusCause));
    } else {
        WriteMusicDatabase(count, g_ScanJob.totalLength);
    }

    const bool written = g_ScanJob.statusText[0] == '\0';
    if (written && g_ScanJob.keptCount > 0)
        ScanLog("Music database written to %s (%d files, %d seconds of music); %d of the songs were kept from the "
                "last scan: see the lines above.",
                g_ScanJob.outFile, (int)count, (int)g_ScanJob.totalLength, (int)g_ScanJob.keptCount);
    else if (written)
        ScanLog("Music database written to %s (%d files, %d seconds of music).", g_ScanJob.outFile, (int)count,
                (int)g_ScanJob.totalLength);
    else
        ScanLog("%s", ScanResultText().c_str());
    if (walkedLast && !ScanStopRequested())
        ReportScanProblems();
    return written;
}

}  // namespace
