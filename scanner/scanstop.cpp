// Stopping a scan on request, and clearing away what a killed one left.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "enginepath.h"
#include "scanner.h"
#include "sys.h"

const char* const kStatusStopped = "The scan was stopped; the music database was not written.";

namespace {

// Lock-free, so a signal handler may set it.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from signal handlers");

// A writer that is alive touches its temporary file far more often than
// this; a file older than this is nobody's.
const int64_t kLeftoverAgeSeconds = 60;

void SplitPath(const std::string& path, std::string* folder, std::string* name) {
    const size_t slash = path.rfind(kSysPathSepChar);
    *folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// name == base + "." + 8 of [a-z0-9] + suffix: the form the file writer
// gives its temporary files.
bool IsTempNameOf(const char* name, const std::string& base, const char* suffix) {
    const size_t n = strlen(name), b = base.size(), s = strlen(suffix);
    if (n != b + 1 + 8 + s || strncmp(name, base.c_str(), b) != 0 || name[b] != '.' ||
        strcmp(name + b + 9, suffix) != 0)
        return false;
    for (size_t i = b + 1; i < b + 9; ++i)
        if (!((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= '0' && name[i] <= '9')))
            return false;
    return true;
}

int RemoveTempsIn(const std::string& folder, const std::string& base, const char* suffix) {
    std::vector<std::string> found;
    SysDirSearch* search = SysDirOpen(folder.empty() ? "." : folder.c_str());
    if (!search)
        return 0;
    char name[SCAN_MAX_PATH];
    while (SysDirNext(search, name, sizeof(name)))
        if (IsTempNameOf(name, base, suffix))
            found.push_back(folder + name);
    SysDirClose(search);
    int removed = 0;
    const int64_t now = (int64_t)time(nullptr);
    for (const std::string& path : found) {
        SysFileStatus st;
        if (!SysFileStat(path.c_str(), &st) || !st.isRegular || now - st.mtime < kLeftoverAgeSeconds)
            continue;
        if (remove(path.c_str()) == 0) {
            ScanLog("Removed %s, left over from an interrupted scan.", path.c_str());
            ++removed;
        }
    }
    return removed;
}

// Both places a writer may have put its temporary file for target: beside
// it, and in the data folder when target's own folder refused new files.
int RemoveTempsOf(const std::string& target, const std::string& dataFolder, const char* suffix) {
    std::string folder, base;
    SplitPath(target, &folder, &base);
    if (base.empty())
        return 0;
    int removed = RemoveTempsIn(folder, base, suffix);
    if (!dataFolder.empty() && dataFolder != folder)
        removed += RemoveTempsIn(dataFolder, base, suffix);
    return removed;
}

}  // namespace

void RequestScanStop() {
    stopRequested.store(true);
}

void ClearScanStop() {
    stopRequested.store(false);
}

bool ScanStopRequested() {
    return stopRequested.load(std::memory_order_relaxed);
}

int RemoveScanLeftovers() {
    std::string outFile, configPath, dataFolder;
    {
        ScanSettingsLock lock;
        outFile = g_ScanSettings.OutFile;
        configPath = g_ScanSettings.ConfigPath;
        dataFolder = g_ScanSettings.DataFolder;
    }
    int removed = 0;
    if (!outFile.empty())
        removed += RemoveTempsOf(ReplaceTarget(outFile.c_str()), dataFolder, ".scanner.tmp");
    if (!configPath.empty())
        removed += RemoveTempsOf(ReplaceTarget(configPath.c_str()), dataFolder, ".tmp");
    return removed;
}
