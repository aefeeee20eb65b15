#include "scanner.h"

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
#include "scancache.h"
#include "scanwalk.h"

ScanSettings g_ScanSettings;
ScanJob g_ScanJob;

const char* const kStatusNoFiles = "No files found! Double-check your Music folders!";
const char* const kStatusSaveFailed = "Error saving file! Make sure it is not in use...";
const char* const kStatusOpenOutput = "Error opening output file!";
const char* const kStatusCompressFailed = "Error compressing data!";
const char* const kStatusWriteOutput = "Error writing output file!";
const char* const kStatusReplaceOutput = "Error replacing output file!";

namespace {

void DiscardLog(const char*, ...) {}

RecursiveLock settingsLock;
std::atomic<int> scanVariant{SCAN_VARIANT_SONGSWEEP};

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

unsigned JobRoutine(ThreadRecord* rec) {
    RunScanJob();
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

bool InitScannerCore(ScanLogSink scanLog, ScanLogSink debugLog, ScanVariant variant, const char* dataFolder) {
    CloseCache();
    ScanLog = scanLog ? scanLog : DiscardLog;
    DebugLog = debugLog ? debugLog : DiscardLog;
    SetScanVariant(variant);
    // A fresh start shows nothing of an earlier run in the same process.
    ResetJobCounters();
    g_ScanJob.statusText[0] = '\0';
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
        return false;
    }
    LoadScanSettings();
    return OpenCache(g_ScanSettings.CachePath);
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

bool SaveScanSettings() {
    ScanSettings s;
    {
        ScanSettingsLock lock;
        s = g_ScanSettings;
    }
    Universal_Config cfg;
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

    // Written aside and swapped in, so a failed write keeps the old settings.
    // A settings file that is a link is replaced where the link points.
    const std::string target = ReplaceTarget(s.ConfigPath);
    std::string tmp = target + ".tmp";
    FILE* fp = fopen(tmp.c_str(), "wb");
    if (!fp)
        return false;
    if (!cfg.WriteConfig(fp) || !SysSyncPath(tmp.c_str()) || rename(tmp.c_str(), target.c_str()) != 0) {
        remove(tmp.c_str());
        return false;
    }
    return true;
}

ThreadRecord* StartScanJob() {
    return StartThread(JobRoutine, nullptr, nullptr);
}

bool IsScanRunning() {
    return RunningThreadCount() > 0;
}

int32_t RunScan() {
    char* err = nullptr;
    if (EnsureSongsTable(&err) != SQLITE_OK) {
        ScanLog("SQL error while creating table: %s\n", err ? err : "");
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
    for (auto& folder : folders) {
        folder[SCAN_MAX_PATH - 1] = '\0';
        if (!folder[0])
            continue;
        std::string f(folder);
        if (!EndsWithSeparator(folder))
            f += kSysPathSepChar;
        g_ScanJob.dirQueue.push_back(f);
    }

    ScanLog("Beginning file scan...");
    const int64_t started = (int64_t)time(nullptr);
    while (!g_ScanJob.dirQueue.empty()) {
        std::string dir = g_ScanJob.dirQueue.front();
        g_ScanJob.dirQueue.pop_front();
        ScanDir(dir.c_str());
    }
    FinishSeenPass();
    const int64_t elapsed = (int64_t)time(nullptr) - started;
    ScanLog("%d files scanned in %" PRId64 " seconds... (%d/%d)", (int)g_ScanJob.songCount, elapsed,
            (int)g_ScanJob.cacheHits, (int)g_ScanJob.cacheMisses);
    return g_ScanJob.songCount;
}

bool RunScanJob() {
    ResetJobCounters();
    g_ScanJob.statusText[0] = '\0';
    g_ScanJob.outFile[0] = '\0';
    const int32_t count = RunScan();
    if (count < 1)
        quill::strlcpy(g_ScanJob.statusText, kStatusNoFiles, sizeof(g_ScanJob.statusText));
    else
        WriteMusicDatabase(count, g_ScanJob.totalLength);

    const bool written = g_ScanJob.statusText[0] == '\0';
    if (written)
        ScanLog("Music database written to %s (%d files, %d seconds of music).", g_ScanJob.outFile, (int)count,
                (int)g_ScanJob.totalLength);
    else
        ScanLog("%s", g_ScanJob.statusText);
    return written;
}
