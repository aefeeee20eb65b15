// The data folder lock: one scan per data folder at a time, across
// processes (an advisory lock file) and counted within the process.
#include <mutex>
#include <string>

#include "scanner.h"
#include "sysfile.h"

namespace {

std::mutex holdLock;  // guards the two below
int holds = 0;
SysLockFile lockFile;

std::string DataFolder() {
    ScanSettingsLock lock;
    return g_ScanSettings.DataFolder;
}

}  // namespace

DataLockResult LockDataFolder(bool wait, std::string* message, std::string* busyHolder) {
    // Read before the hold count is locked: a caller may hold the settings
    // lock while it gives a hold back, so the settings lock is never taken
    // under holdLock.
    const std::string folder = DataFolder();
    const std::string path = folder + "scanner.lock";
    std::lock_guard<std::mutex> guard(holdLock);
    if (holds > 0) {
        ++holds;
        return DATA_LOCK_TAKEN;
    }
    std::string holder, error;
    switch (SysLockFileTake(path.c_str(), SysProgramName().c_str(), wait, &lockFile, &holder, &error)) {
    case SYS_LOCK_TAKEN:
        holds = 1;
        return DATA_LOCK_TAKEN;
    case SYS_LOCK_BUSY:
        if (busyHolder)
            *busyHolder = holder;
        if (message)
            *message = "The data folder " + folder + " is in use by " +
                       (holder.empty() ? std::string("another scanner") : holder) + ".";
        return DATA_LOCK_BUSY;
    default:
        if (message)
            *message = "Cannot lock the data folder (" + path + "): " + error;
        return DATA_LOCK_ERROR;
    }
}

void UnlockDataFolder() {
    std::lock_guard<std::mutex> guard(holdLock);
    if (holds == 0)
        return;
    if (--holds == 0)
        SysLockFileRelease(&lockFile);
}
