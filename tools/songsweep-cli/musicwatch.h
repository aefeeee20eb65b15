// Watch mode's decision maker: folder events in, one rescan out.
//
// It keeps a watch on every folder under the music folders (new ones as
// they appear, a folder moved in with everything below it), counts the
// changes that can matter to the music database, and says when a rescan is
// due: once no change came for the settle time, and no music file is still
// being written. A music file that keeps changing (a stream recorder
// writing one) holds the rescan back at most a minute from its first change:
// neither its own changes nor those of other files wait longer for it.
//
// Events that cannot be trusted never leave it idle:
//   - lost events (queue overflow): every watch is made again (in a new
//     set, so that dropping the old watches queues nothing) and a rescan is
//     due;
//   - a folder that cannot be watched (the per-user watch limit): said once,
//     and while any is missing, a rescan (and a new try to watch them) is due
//     every interval;
//   - a music folder that vanishes: a rescan is due (its songs are gone);
//     it is looked for every second and watched again, with a rescan, when
//     it is back;
//   - a music folder on a network or FUSE file system, or such a file system
//     mounted below one, where watches see only this machine's changes: said
//     once, and looked at every poll interval (a walk of names, times and
//     sizes, no file opened) and a rescan is due when that changed;
//   - a file system mounted or unmounted at or below a music folder (the
//     mount table is followed): its folders are watched anew and a rescan
//     is due.
//
// One thread (the program's main thread) uses it. Times are milliseconds of
// a monotonic clock, passed in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "syswatch.h"

class MusicWatch {
public:
    // notice: where lines for the user go (limit reached, a music folder gone
    // or back).
    MusicWatch(SysFolderWatch* sys, int64_t settleMs, int64_t intervalMs, void (*notice)(const char* line));

    // Watches the music folders (paths, with or without a final separator)
    // and everything below them, dropping the watches of earlier ones.
    void SetRoots(const std::vector<std::string>& roots, int64_t now);
    const std::vector<std::string>& roots() const { return rootPaths_; }

    // Folders on network file systems are looked at this often (default two
    // minutes). Before SetRoots.
    void SetPollInterval(int64_t pollMs) { pollMs_ = pollMs; }

    // Follows the mount table (nullptr: not). Before SetRoots. The caller
    // calls OnMountsChanged when the table's descriptor signals a change.
    void FollowMounts(SysMountTable* table) { mounts_ = table; }
    void OnMountsChanged(int64_t now);

    // Feeds the events read from sys.
    void OnEvents(const std::vector<SysWatchEvent>& events, int64_t now);

    // Time-driven work: looks for music folders that are missing, and starts
    // the periodic full rescan while watches are missing.
    void OnTick(int64_t now);

    // True when a rescan should run now.
    bool ScanDue(int64_t now) const;

    // Milliseconds until OnTick or ScanDue may change their answer (-1: only
    // an event can).
    int64_t MsUntilNext(int64_t now) const;

    // What a rescan must look at: everything, or the folders where entries
    // changed (to be listed again) and the folders whose whole tree changed
    // (a file system mounted or unmounted there, a folder that may have
    // become readable or not). Paths end in the separator. Everything when
    // events were lost, a music folder went or came back, a folder is not
    // watched, or links to folders (or a folder reached twice) are in the
    // library: which path a walk enters such a folder by depends on its order.
    struct Changes {
        bool full = true;
        std::vector<std::string> folders;
        std::vector<std::string> trees;
    };

    // What a rescan is for, taken by the caller when it starts it (the count
    // starts again from 0): a text such as "3 events" or "events were lost";
    // *changes (when given) receives what changed since the last take.
    std::string TakeTrigger(Changes* changes = nullptr);

    // Counts the music files and folders that went away (deleted or moved
    // out) since the start: a rescan that saw this change while it ran may
    // have met a song whose file was gone by the time it was read.
    int GoneCount() const { return gone_; }

    // Folders watched now, and those that could not be.
    size_t WatchCount() const { return nodes_.size(); }
    size_t WatchesNeeded() const { return nodes_.size() + missing_; }
    bool WatchesMissing() const { return missing_ > 0; }
    // Bytes this object holds for its watches (the folder tree).
    size_t MemoryBytes() const;

private:
    // One watched folder: its place in the tree (the folder above, by watch
    // id, -1 for a music folder) and its name in names_ (a music folder's
    // whole path). Kept small, as a library has thousands.
    struct Node {
        int32_t wd;
        int32_t parent;
        uint32_t nameAt;
        uint32_t nameLen;
    };

    Node* Find(int wd);
    const Node* Find(int wd) const;
    std::string Path(int wd) const;
    std::string NameOf(const Node& n) const { return names_.substr(n.nameAt, n.nameLen); }
    int FindChild(int parent, const std::string& name) const;
    // Watches path (named name under parent) and every folder below it.
    void AddTree(int parent, const std::string& name, const std::string& path);
    void RemoveTree(int wd);
    // Folders at and below path that the walk would enter (not watched).
    int CountFolders(const std::string& path) const;
    void Forget(int wd);
    void Rebuild(int64_t now);
    void Changed(int64_t now, int count = 1);
    // Notes a folder (by watch id, or by path) whose entries changed.
    void Dirty(int wd);
    void Dirty(const std::string& folder);
    // A change to a music file whose first change in this round came at
    // first: it holds the rescan back for the settle time, but never past
    // first + the write hold.
    void FileChanged(int64_t now, int64_t first);
    // When a pending rescan is due.
    int64_t DueAt() const;
    void WatchRoot(size_t index, int64_t now);
    // Starts the periodic full rescan when folders are left unwatched.
    void ArmFullRescan(int64_t now);
    // The watch id of the folder at path (below or at a music folder), -1
    // when it has none.
    int NodeAt(const std::string& path) const;
    // Reads the mount table: the mount points at or below a music folder,
    // as paths below the music folder's path as given.
    std::vector<std::string> MountsBelowRoots() const;
    // Finds the music folders and mounts below them that are on network
    // file systems (saying so for a new one) and takes a first look at the
    // new ones.
    void FindRemoteAreas(int64_t now);
    // Looks at every folder of a network area: one digest per folder of the
    // names, times and sizes of its music files and subfolders.
    void LookAt(const std::string& folder, std::map<std::string, uint64_t>* digests,
                std::set<std::pair<uint64_t, uint64_t>>* entered) const;
    // Notes whether entry name of folder parent (at path) is a symbolic link
    // to a folder, whose making or removal changes what the scan finds.
    void NoteLink(int parent, const std::string& name, const std::string& path);

    SysFolderWatch* sys_;
    int64_t settleMs_, intervalMs_;
    void (*notice_)(const char*);

    std::vector<std::string> rootPaths_;  // without final separator
    std::vector<int> rootWd_;             // -1: missing
    std::vector<Node> nodes_;             // sorted by wd
    std::string names_;
    size_t deadNameBytes_ = 0;

    typedef std::pair<int, std::string> FileKey;  // folder's watch id, name

    int64_t holdMs_;                      // the write hold (a minute)
    bool pending_ = false;
    int64_t dueAt_ = 0;                   // due then, unless a file is being written
    int events_ = 0;
    int gone_ = 0;
    std::string reason_;                  // a reason beside the event count
    std::map<FileKey, int64_t> firstChange_;  // music files changed this round: when first
    std::map<FileKey, int64_t> writing_;  // music files open for writing: their first change
    std::set<FileKey> links_;             // entries that are links to folders
    bool reachedTwice_ = false;           // a folder met again through another path
    bool needFull_ = true;                // the next rescan must be a full one
    std::set<std::string> dirty_;         // folders whose entries changed
    std::set<std::string> dirtyTrees_;    // folders whose whole tree changed
    // A music folder, or a mount below one, on a network file system.
    struct Area {
        std::string path;
        int64_t nextLook;
        std::map<std::string, uint64_t> digests;  // folder path -> its digest
    };
    int64_t pollMs_ = 120000;
    std::vector<Area> areas_;
    std::set<std::string> areasSaid_;     // areas already named to the user
    SysMountTable* mounts_ = nullptr;
    std::vector<std::string> rootReal_;   // the music folders, links resolved
    std::vector<std::string> mountsBelow_;  // mount points at or below them

    int missing_ = 0;                     // folders the limit kept from being watched
    bool limitSaid_ = false;
    int64_t nextFull_ = -1;               // periodic rescan while watches are missing
    int64_t nextRootLook_ = -1;           // a music folder is missing
};
