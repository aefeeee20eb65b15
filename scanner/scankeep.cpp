#include "scankeep.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "GenLib.h"
#include "scancache.h"
#include "scanner.h"
#include "sys.h"
#include "sysfile.h"

namespace {

struct Unreadable {
    std::string path;  // a folder (ending in the separator) or a file
    int err;
    bool file;
    uint32_t id;  // file: its song ID
};

// The walk's state; job thread only.
std::string roots[3];
SysFileId rootIds[3];
bool rootIdKnown[3];
bool musicFound[3];
std::vector<Unreadable> unreadable;
std::atomic<bool> lost{false};
std::string lostText;

// What the operator confirmed; any thread.
std::mutex acceptLock;
bool acceptAll = false;
std::vector<std::string> acceptOnce;

std::string Reason(int err) {
    char buf[128];
    // The GNU form returns the text, in buf or a static one.
    return strerror_r(err, buf, sizeof(buf));
}

// The folder as the cache stores paths (an apostrophe is kept as a backtick).
std::string StoredForm(const std::string& folder) {
    std::string s = folder;
    for (char& c : s)
        if (c == '\'')
            c = '`';
    return s;
}

// The slot of the music folder that path lies in (the longest that holds
// it), or -1.
int RootOf(const std::string& path) {
    int best = -1;
    for (int slot = 0; slot < 3; ++slot) {
        const std::string& r = roots[slot];
        if (!r.empty() && path.compare(0, r.size(), r) == 0 && (best < 0 || r.size() > roots[best].size()))
            best = slot;
    }
    return best;
}

// 0 while the music folder of slot still answers as it did when the walk
// began: the same folder (an unmounted share leaves another one, its mount
// point, in its place) that can still be listed. Else the reason it does
// not, or -1 when it is another folder now.
int RootFailure(int slot) {
    const char* root = roots[slot].c_str();
    SysFileId id;
    if (!SysGetFileId(root, &id))
        return errno ? errno : -1;
    if (rootIdKnown[slot] && !(id == rootIds[slot]))
        return -1;
    SysDirSearch* s = SysDirOpen(root);
    if (!s)
        return errno ? errno : -1;
    char name[GENLIB_MAX_PATH];
    const bool any = SysDirNext(s, name, sizeof(name));
    const int err = SysDirError(s);
    SysDirClose(s);
    return any ? 0 : err;
}

// An error met below a music folder that was listed: when the music folder
// itself no longer answers, the rest of the walk would only meet the same
// error again (or wait for a time-out) file by file. The reason given is
// the music folder's own, else the error met.
bool CheckRoot(const std::string& path, int err, bool rootStillUnlisted) {
    if (lost)
        return true;
    const int slot = RootOf(path);
    if (slot < 0 || rootStillUnlisted)
        return false;
    const int failure = RootFailure(slot);
    if (failure == 0)
        return false;
    lostText = "The music folder " + roots[slot] + " stopped answering during the scan (" +
               Reason(failure > 0 ? failure : err) + "); the music database was not written, the previous one stays.";
    lost = true;
    return true;
}

void Record(const std::string& path, int err, bool file, uint32_t id) {
    for (const Unreadable& u : unreadable)
        if (u.path == path)
            return;  // a folder configured twice is listed twice
    unreadable.push_back(Unreadable{path, err, file, id});
}

bool Accepted(const std::string& folder) {
    std::lock_guard<std::mutex> hold(acceptLock);
    if (acceptAll)
        return true;
    for (const std::string& f : acceptOnce)
        if (f == folder)
            return true;
    return false;
}

}  // namespace

void SetAcceptRemovals(bool on) {
    std::lock_guard<std::mutex> hold(acceptLock);
    acceptAll = on;
}

bool GetAcceptRemovals() {
    std::lock_guard<std::mutex> hold(acceptLock);
    return acceptAll;
}

void AcceptRemovalOnce(const std::string& folder) {
    std::string f = folder;
    if (!f.empty() && f.back() != kSysPathSepChar)
        f += kSysPathSepChar;
    std::lock_guard<std::mutex> hold(acceptLock);
    acceptOnce.push_back(f);
}

void BeginKeep(const std::string folders[3]) {
    unreadable.clear();
    lost = false;
    lostText.clear();
    for (int slot = 0; slot < 3; ++slot) {
        roots[slot] = folders[slot];
        rootIdKnown[slot] = !roots[slot].empty() && SysGetFileId(roots[slot].c_str(), &rootIds[slot]);
        musicFound[slot] = false;
    }
}

bool NoteUnreadableFolder(const std::string& folder, int err, bool opened, bool dangling) {
    const int slot = RootOf(folder);
    const bool isRoot = slot >= 0 && roots[slot] == folder;
    if (CheckRoot(folder, err, isRoot && !opened))
        return true;
    // A folder removed between the listing that met it and its own listing
    // is gone; a music folder or a link that leads nowhere is not.
    if (err == ENOENT && !isRoot && !dangling)
        return false;
    Record(folder, err, false, 0);
    return false;
}

bool NoteUnreadableFile(const std::string& path, uint32_t id, int err, bool dangling) {
    if (CheckRoot(path, err, false))
        return true;
    if (err == ENOENT && !dangling)
        return false;  // deleted since the listing
    Record(path, err, true, id);
    return false;
}

void NoteMusicFound(int slot) {
    if (slot >= 0 && slot < 3)
        musicFound[slot] = true;
}

bool ScanFolderLost() {
    return lost.load(std::memory_order_relaxed);
}

std::string FolderLostText() {
    return lost ? lostText : std::string();
}

void FinishKeep() {
    std::vector<std::string> once;
    {
        std::lock_guard<std::mutex> hold(acceptLock);
        once.swap(acceptOnce);
    }
    if (lost)
        return;
    int32_t kept = 0;
    int64_t keptLength = 0;
    std::vector<std::string> folders;
    for (const Unreadable& u : unreadable)
        if (!u.file)
            folders.push_back(StoredForm(u.path));
    std::vector<int32_t> folderKept;
    std::vector<int64_t> folderLength;
    KeepSongsUnderFolders(folders, &folderKept, &folderLength);
    size_t next = 0;
    for (const Unreadable& u : unreadable) {
        const std::string reason = Reason(u.err);
        if (u.file) {
            int32_t len = 0;
            if (KeepSong(u.id, &len)) {
                ++kept;
                keptLength += len;
                ScanLog("Could not read %s (%s); kept its song from the last scan.", u.path.c_str(), reason.c_str());
            } else {
                ScanLog("Could not read %s (%s); the last scan had no song of it to keep.", u.path.c_str(),
                        reason.c_str());
            }
            continue;
        }
        const int32_t n = next < folderKept.size() ? folderKept[next] : 0;
        kept += n;
        keptLength += next < folderLength.size() ? folderLength[next] : 0;
        ++next;
        ScanLog("Could not read %s (%s); kept its %d songs from the last scan.", u.path.c_str(), reason.c_str(),
                (int)n);
    }
    // A music folder that can be listed but holds no music file any more,
    // while the last scan found songs in it, is far more often a share not
    // mounted (its empty mount point) than a library deleted whole.
    for (int slot = 0; slot < 3; ++slot) {
        const std::string& root = roots[slot];
        bool repeat = root.empty();
        for (int before = 0; before < slot && !repeat; ++before)
            repeat = roots[before] == root;
        for (const Unreadable& u : unreadable)
            repeat = repeat || u.path == root;
        if (repeat || musicFound[slot])
            continue;
        const std::string stored = StoredForm(root);
        int32_t met, n;
        int64_t len;
        // Songs kept for sub-folders that could not be read count as met.
        if (SongsUnderFolder(stored.c_str(), false, &met, &n, &len) != 0 || met > 0 || n == 0)
            continue;
        bool accepted = Accepted(root);
        for (const std::string& f : once)
            accepted = accepted || f == root;
        if (accepted) {
            ScanLog("%s holds no songs now (%d at the last scan); they are left out of the music database, as "
                    "asked.",
                    root.c_str(), (int)n);
            continue;
        }
        SongsUnderFolder(stored.c_str(), true, &met, &n, &len);
        kept += n;
        keptLength += len;
        g_ScanJob.emptyFolders.push_back(ScanJob::EmptyFolder{root, n});
        ScanLog("%s holds no songs now; kept its %d songs from the last scan. If they were removed on purpose, "
                "scan with songsweep-cli --accept-removals, or answer Yes when the scanner window asks.",
                root.c_str(), (int)n);
    }
    g_ScanJob.keptCount.fetch_add(kept);
    g_ScanJob.songCount.fetch_add(kept);
    g_ScanJob.totalLength.fetch_add((int32_t)keptLength);
}
