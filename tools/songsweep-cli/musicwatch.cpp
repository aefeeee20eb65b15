#include "musicwatch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "scanwalk.h"
#include "sys.h"

namespace {

// A music file that is still being written, or keeps changing, holds the
// rescan back at most this long from its first change: a copy that stalls,
// or a recorder that never stops writing, is read as it is.
const int64_t kWriteHoldMs = 60000;
// How often a missing music folder is looked for.
const int64_t kRootLookMs = 1000;

std::string StripSeparator(std::string path) {
    while (path.size() > 1 && path.back() == kSysPathSepChar)
        path.pop_back();
    return path;
}

// The write hold; tests shorten it with "hold=MS" in the variable that also
// sets the watch limits (see SysFolderWatch).
int64_t WriteHoldMs() {
    const char* limits = getenv("SONGSWEEP_WATCH_TEST_LIMITS");
    const char* at = limits ? strstr(limits, "hold=") : nullptr;
    const long long ms = at ? atoll(at + 5) : 0;
    return ms > 0 ? ms : kWriteHoldMs;
}

}  // namespace

MusicWatch::MusicWatch(SysFolderWatch* sys, int64_t settleMs, int64_t intervalMs, void (*notice)(const char*))
    : sys_(sys), settleMs_(settleMs), intervalMs_(intervalMs), notice_(notice), holdMs_(WriteHoldMs()) {}

MusicWatch::Node* MusicWatch::Find(int wd) {
    auto it = std::lower_bound(nodes_.begin(), nodes_.end(), wd, [](const Node& n, int w) { return n.wd < w; });
    return it != nodes_.end() && it->wd == wd ? &*it : nullptr;
}

const MusicWatch::Node* MusicWatch::Find(int wd) const {
    return const_cast<MusicWatch*>(this)->Find(wd);
}

std::string MusicWatch::Path(int wd) const {
    const Node* n = Find(wd);
    if (!n)
        return std::string();
    if (n->parent < 0)
        return NameOf(*n);
    return Path(n->parent) + kSysPathSepChar + NameOf(*n);
}

int MusicWatch::FindChild(int parent, const std::string& name) const {
    for (const Node& n : nodes_)
        if (n.parent == parent && n.nameLen == name.size() && names_.compare(n.nameAt, n.nameLen, name) == 0)
            return n.wd;
    return -1;
}

void MusicWatch::AddTree(int parent, const std::string& name, const std::string& path) {
    SysWatchAddError why;
    const int wd = sys_->Add(path, &why);
    if (wd < 0) {
        if (why == SYS_WATCH_ADD_LIMIT) {
            missing_ += CountFolders(path);
            if (!limitSaid_) {
                limitSaid_ = true;
                char line[512];
                const bool minutes = intervalMs_ >= 60000;
                snprintf(line, sizeof(line),
                         "Cannot watch every folder: the limit of folder watches per user is reached (raise it "
                         "with the setting %s). Until they are all watched, a full rescan runs every %lld %s.",
                         kSysWatchLimitSetting, (long long)(minutes ? intervalMs_ / 60000 : intervalMs_ / 1000),
                         minutes ? "minutes" : "seconds");
                notice_(line);
            }
        }
        return;
    }
    // The same folder again: reached through a link, or already watched.
    // Its tree is there; entering it again could go round a loop of links.
    if (Find(wd)) {
        reachedTwice_ = true;
        return;
    }
    Node node;
    node.wd = wd;
    node.parent = parent;
    node.nameAt = (uint32_t)names_.size();
    node.nameLen = (uint32_t)name.size();
    names_ += name;
    if (nodes_.empty() || nodes_.back().wd < wd)
        nodes_.push_back(node);
    else
        nodes_.insert(std::lower_bound(nodes_.begin(), nodes_.end(), wd,
                                       [](const Node& n, int w) { return n.wd < w; }),
                      node);

    // Listed after the watch is in place: a folder made meanwhile is either
    // listed here or reported by the watch.
    std::vector<std::string> subfolders;
    SysDirSearch* search = SysDirOpen(path.c_str());
    char entry[1024];
    SysDirEntryKind kind;
    while (search && SysDirNext(search, entry, sizeof(entry), &kind)) {
        // The walk skips folders whose name begins with ".".
        if (entry[0] == '.' || kind == SYS_ENTRY_FILE || kind == SYS_ENTRY_OTHER)
            continue;
        SysFileStatus st;
        const std::string sub = path + kSysPathSepChar + entry;
        if (SysFileStat(sub.c_str(), &st) && st.isFolder) {
            subfolders.push_back(entry);
            if (kind != SYS_ENTRY_FOLDER && SysIsSymbolicLink(sub))
                links_.insert(FileKey(wd, entry));
        }
    }
    SysDirClose(search);
    for (const std::string& sub : subfolders)
        AddTree(wd, sub, path + kSysPathSepChar + sub);
}

int MusicWatch::CountFolders(const std::string& path) const {
    int count = 1;
    SysDirSearch* search = SysDirOpen(path.c_str());
    char entry[1024];
    SysDirEntryKind kind;
    std::vector<std::string> subfolders;
    while (search && SysDirNext(search, entry, sizeof(entry), &kind)) {
        if (entry[0] == '.' || kind == SYS_ENTRY_FILE || kind == SYS_ENTRY_OTHER || kind == SYS_ENTRY_LINK)
            continue;  // links are not followed here: they may go round
        SysFileStatus st;
        const std::string sub = path + kSysPathSepChar + entry;
        if (SysFileStat(sub.c_str(), &st) && st.isFolder)
            subfolders.push_back(sub);
    }
    SysDirClose(search);
    for (const std::string& sub : subfolders)
        count += CountFolders(sub);
    return count;
}

void MusicWatch::Forget(int wd) {
    auto it = std::lower_bound(nodes_.begin(), nodes_.end(), wd, [](const Node& n, int w) { return n.wd < w; });
    if (it == nodes_.end() || it->wd != wd)
        return;
    deadNameBytes_ += it->nameLen;
    nodes_.erase(it);
    // A file being written there holds no rescan back any more.
    writing_.erase(writing_.lower_bound({wd, std::string()}), writing_.lower_bound({wd + 1, std::string()}));
    firstChange_.erase(firstChange_.lower_bound({wd, std::string()}),
                       firstChange_.lower_bound({wd + 1, std::string()}));
    links_.erase(links_.lower_bound({wd, std::string()}), links_.lower_bound({wd + 1, std::string()}));
    for (size_t i = 0; i < rootWd_.size(); ++i)
        if (rootWd_[i] == wd)
            rootWd_[i] = -1;
    // Names of forgotten folders pile up in the pool; pack it now and then.
    if (deadNameBytes_ > 4096 && deadNameBytes_ > names_.size() / 2) {
        std::string packed;
        for (Node& n : nodes_) {
            const uint32_t at = (uint32_t)packed.size();
            packed.append(names_, n.nameAt, n.nameLen);
            n.nameAt = at;
        }
        names_.swap(packed);
        names_.shrink_to_fit();
        deadNameBytes_ = 0;
    }
}

void MusicWatch::RemoveTree(int wd) {
    std::vector<int> children;
    for (const Node& n : nodes_)
        if (n.parent == wd)
            children.push_back(n.wd);
    for (int child : children)
        RemoveTree(child);
    sys_->Remove(wd);
    Forget(wd);
}

void MusicWatch::WatchRoot(size_t index, int64_t now) {
    AddTree(-1, rootPaths_[index], rootPaths_[index]);
    const int wd = FindChild(-1, rootPaths_[index]);
    rootWd_[index] = wd;
    if (wd < 0 && nextRootLook_ < 0)
        nextRootLook_ = now + kRootLookMs;
}

void MusicWatch::Rebuild(int64_t now) {
    // A new set drops every watch without a word. Removed one by one, each
    // watch would queue its end event: in a library of more folders than
    // the queue holds, that overflows it again, and the overflow starts the
    // next rebuild, for ever.
    if (!sys_->Reset()) {
        for (const Node& n : nodes_)
            sys_->Remove(n.wd);
    }
    nodes_.clear();
    names_.clear();
    deadNameBytes_ = 0;
    writing_.clear();
    firstChange_.clear();
    links_.clear();
    reachedTwice_ = false;
    needFull_ = true;
    missing_ = 0;
    limitSaid_ = false;
    nextRootLook_ = -1;
    for (size_t i = 0; i < rootPaths_.size(); ++i)
        WatchRoot(i, now);
    FindRemoteAreas(now);
    if (missing_ > 0) {
        if (nextFull_ < 0)
            nextFull_ = now + intervalMs_;
    } else {
        nextFull_ = -1;
    }
}

void MusicWatch::SetRoots(const std::vector<std::string>& roots, int64_t now) {
    rootPaths_.clear();
    for (const std::string& r : roots)
        if (!r.empty())
            rootPaths_.push_back(StripSeparator(r));
    rootWd_.assign(rootPaths_.size(), -1);
    rootReal_.assign(rootPaths_.size(), std::string());
    mountsBelow_.clear();
    Rebuild(now);
    mountsBelow_ = MountsBelowRoots();
}

int MusicWatch::NodeAt(const std::string& path) const {
    for (size_t i = 0; i < rootPaths_.size(); ++i) {
        const std::string& root = rootPaths_[i];
        if (rootWd_[i] < 0 || path.compare(0, root.size(), root) != 0)
            continue;
        if (path.size() == root.size())
            return rootWd_[i];
        if (path[root.size()] != kSysPathSepChar)
            continue;
        int wd = rootWd_[i];
        size_t at = root.size() + 1;
        while (wd >= 0 && at <= path.size()) {
            size_t end = path.find(kSysPathSepChar, at);
            if (end == std::string::npos)
                end = path.size();
            wd = FindChild(wd, path.substr(at, end - at));
            at = end + 1;
        }
        if (wd >= 0)
            return wd;
    }
    return -1;
}

std::vector<std::string> MusicWatch::MountsBelowRoots() const {
    std::vector<std::string> below, points;
    if (!mounts_ || !mounts_->Read(&points))
        return below;
    for (size_t i = 0; i < rootPaths_.size(); ++i) {
        const std::string& real = rootReal_[i];
        if (real.empty())
            continue;
        for (const std::string& p : points) {
            if (p == real)
                below.push_back(rootPaths_[i]);
            else if (p.size() > real.size() && p.compare(0, real.size(), real) == 0 &&
                     (p[real.size()] == '/' || real == "/"))
                below.push_back(rootPaths_[i] + p.substr(real == "/" ? 0 : real.size()));
        }
    }
    std::sort(below.begin(), below.end());
    return below;
}

void MusicWatch::OnMountsChanged(int64_t now) {
    std::vector<std::string> below = MountsBelowRoots();
    if (!mounts_ || below == mountsBelow_)
        return;
    std::vector<std::string> changed;
    std::set_symmetric_difference(below.begin(), below.end(), mountsBelow_.begin(), mountsBelow_.end(),
                                  std::back_inserter(changed));
    const std::vector<std::string> before = mountsBelow_;
    mountsBelow_ = below;
    for (const std::string& point : changed) {
        const bool appeared = std::binary_search(below.begin(), below.end(), point);
        reason_ = std::string(appeared ? "a file system mounted at " : "a file system unmounted from ") + point;
        // The watches there are on the folder the mount covered (or on the
        // file system that went away): watch what is there now.
        bool isRoot = false;
        for (size_t i = 0; i < rootPaths_.size(); ++i) {
            if (rootPaths_[i] != point)
                continue;
            isRoot = true;
            if (rootWd_[i] >= 0)
                RemoveTree(rootWd_[i]);
            WatchRoot(i, now);
            needFull_ = true;
        }
        if (!isRoot) {
            const size_t slash = point.rfind(kSysPathSepChar);
            const int parent = slash == std::string::npos ? -1 : NodeAt(point.substr(0, slash));
            dirtyTrees_.insert(point + kSysPathSepChar);
            if (parent >= 0) {
                const std::string name = point.substr(slash + 1);
                const int old = FindChild(parent, name);
                if (old >= 0)
                    RemoveTree(old);
                SysFileStatus st;
                if (SysFileStat(point.c_str(), &st) && st.isFolder)
                    AddTree(parent, name, point);
            }
        }
        Changed(now, 0);
    }
    FindRemoteAreas(now);
    ArmFullRescan(now);
}

void MusicWatch::FindRemoteAreas(int64_t now) {
    std::vector<std::string> candidates;
    for (size_t i = 0; i < rootPaths_.size(); ++i) {
        if (rootWd_[i] < 0)
            continue;
        std::string real;
        if (SysResolvePath(rootPaths_[i].c_str(), &real))
            rootReal_[i] = real;
        candidates.push_back(rootPaths_[i]);
    }
    for (const std::string& m : mountsBelow_)
        candidates.push_back(m);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    std::vector<Area> areas;
    for (const std::string& path : candidates) {
        std::string type;
        bool remote = false;
        if (!SysFolderFileSystem(path, &type, &remote) || !remote)
            continue;
        auto known = std::find_if(areas_.begin(), areas_.end(), [&](const Area& a) { return a.path == path; });
        if (known != areas_.end()) {
            areas.push_back(std::move(*known));
            continue;
        }
        Area area;
        area.path = path;
        area.nextLook = now + pollMs_;
        std::set<std::pair<uint64_t, uint64_t>> entered;
        LookAt(path, &area.digests, &entered);
        areas.push_back(std::move(area));
        if (areasSaid_.insert(path).second) {
            char line[1024];
            snprintf(line, sizeof(line),
                     "%s is on a network file system (%s): changes made elsewhere are not signalled; looking "
                     "every %lld s.",
                     path.c_str(), type.c_str(), (long long)(pollMs_ / 1000));
            notice_(line);
        }
    }
    areas_.swap(areas);
}

namespace {

uint64_t Mix(uint64_t h, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

}  // namespace

void MusicWatch::LookAt(const std::string& folder, std::map<std::string, uint64_t>* digests,
                        std::set<std::pair<uint64_t, uint64_t>>* entered) const {
    std::vector<std::string> names;
    SysDirSearch* search = SysDirOpen(folder.c_str());
    char entry[1024];
    while (search && SysDirNext(search, entry, sizeof(entry)))
        if (entry[0] != '.')
            names.push_back(entry);
    uint64_t h = 1469598103934665603ull;
    h = Mix(h, search ? "+" : "-", 1);  // a folder that cannot be listed differs from an empty one
    SysDirClose(search);
    std::sort(names.begin(), names.end());
    std::vector<std::string> subfolders;
    for (const std::string& name : names) {
        const std::string path = folder + kSysPathSepChar + name;
        SysFileStatus st;
        if (!SysFileStat(path.c_str(), &st))
            continue;
        if (st.isFolder) {
            h = Mix(h, "d", 1);
            h = Mix(h, name.c_str(), name.size() + 1);
            // Each folder once, as the scan enters it once.
            if (entered->insert({st.device, st.inode}).second)
                subfolders.push_back(path);
        } else if (st.isRegular && IsMusicFile(name.c_str())) {
            h = Mix(h, name.c_str(), name.size() + 1);
            h = Mix(h, &st.mtime, sizeof(st.mtime));
            h = Mix(h, &st.size, sizeof(st.size));
        }
    }
    (*digests)[folder] = h;
    for (const std::string& sub : subfolders)
        LookAt(sub, digests, entered);
}

void MusicWatch::Changed(int64_t now, int count) {
    pending_ = true;
    dueAt_ = std::max(dueAt_, now + settleMs_);
    events_ += count;
}

void MusicWatch::Dirty(const std::string& folder) {
    dirty_.insert(folder + kSysPathSepChar);
}

void MusicWatch::Dirty(int wd) {
    if (Find(wd))
        Dirty(Path(wd));
}

void MusicWatch::FileChanged(int64_t now, int64_t first) {
    pending_ = true;
    dueAt_ = std::max(dueAt_, std::min(first + holdMs_, now + settleMs_));
    ++events_;
}

int64_t MusicWatch::DueAt() const {
    int64_t at = dueAt_;
    for (const auto& w : writing_)
        at = std::max(at, w.second + holdMs_);
    return at;
}

void MusicWatch::ArmFullRescan(int64_t now) {
    // Folders made while the limit is reached have no watch either: only a
    // full rescan sees what changes in them.
    if (missing_ > 0 && nextFull_ < 0)
        nextFull_ = now + intervalMs_;
}

void MusicWatch::OnEvents(const std::vector<SysWatchEvent>& events, int64_t now) {
    struct Arm {
        MusicWatch* w;
        int64_t now;
        ~Arm() { w->ArmFullRescan(now); }
    } arm{this, now};
    for (const SysWatchEvent& ev : events) {
        if (ev.flags & SYS_WATCH_OVERFLOW) {
            // Anything may have happened, folders made and moved included.
            // (The rebuild asks for a full rescan.)
            reason_ = "events were lost";
            Rebuild(now);
            Changed(now, 0);
            continue;
        }
        if (!Find(ev.watch))
            continue;  // a watch already dropped
        if (ev.name.empty()) {
            if (ev.flags & SYS_WATCH_GONE) {
                // The folder itself was deleted or moved away: the entry in
                // the folder above reports it too, except for a music folder.
                const bool root = Find(ev.watch)->parent < 0;
                RemoveTree(ev.watch);
                if (root) {
                    ++gone_;
                    needFull_ = true;
                    if (nextRootLook_ < 0)
                        nextRootLook_ = now + kRootLookMs;
                    Changed(now);
                }
            }
            continue;
        }
        if (ev.flags & SYS_WATCH_FOLDER) {
            if (ev.name[0] == '.')
                continue;
            if (ev.flags & (SYS_WATCH_DELETED | SYS_WATCH_MOVED_FROM)) {
                ++gone_;
                Dirty(ev.watch);
                const int child = FindChild(ev.watch, ev.name);
                if (child >= 0)
                    RemoveTree(child);
                Changed(now);
            } else if (ev.flags & (SYS_WATCH_CREATED | SYS_WATCH_MOVED_TO)) {
                // What changed in it before its watch came was not signalled:
                // the whole folder is new to the next rescan.
                Dirty(ev.watch);
                dirtyTrees_.insert(Path(ev.watch) + kSysPathSepChar + ev.name + kSysPathSepChar);
                // Moved in (from outside, or from elsewhere in the tree,
                // whose watches went with MOVED_FROM): everything below it is
                // new to the watch.
                const int old = FindChild(ev.watch, ev.name);
                if (old >= 0)
                    RemoveTree(old);
                AddTree(ev.watch, ev.name, Path(ev.watch) + kSysPathSepChar + ev.name);
                Changed(now);
            } else if (ev.flags & SYS_WATCH_ATTRIBUTES) {
                // May have become readable, or not.
                Dirty(ev.watch);
                dirtyTrees_.insert(Path(ev.watch) + kSysPathSepChar + ev.name + kSysPathSepChar);
                Changed(now);
            }
            continue;
        }
        const FileKey key(ev.watch, ev.name);
        // A link to a folder is no folder to the event, but the scan
        // follows it: making one brings songs in, removing it takes them
        // away.
        if (ev.name[0] != '.' && (ev.flags & (SYS_WATCH_CREATED | SYS_WATCH_MOVED_TO))) {
            const std::string path = Path(ev.watch) + kSysPathSepChar + ev.name;
            SysFileStatus st;
            if (SysFileStat(path.c_str(), &st) && st.isFolder) {
                links_.insert(key);
                Dirty(ev.watch);
                dirtyTrees_.insert(path + kSysPathSepChar);
                const int old = FindChild(ev.watch, ev.name);
                if (old >= 0)
                    RemoveTree(old);
                AddTree(ev.watch, ev.name, path);
                Changed(now);
                continue;
            }
        }
        if ((ev.flags & (SYS_WATCH_DELETED | SYS_WATCH_MOVED_FROM)) && links_.erase(key)) {
            ++gone_;
            Dirty(ev.watch);
            const int child = FindChild(ev.watch, ev.name);
            if (child >= 0)
                RemoveTree(child);
            Changed(now);
            continue;
        }
        if (!IsMusicFile(ev.name.c_str()))
            continue;  // covers, text files, the database itself: nothing to read
        const int64_t first = firstChange_.emplace(key, now).first->second;
        bool counts = (ev.flags & (SYS_WATCH_CREATED | SYS_WATCH_DELETED | SYS_WATCH_MOVED_FROM | SYS_WATCH_MOVED_TO |
                                   SYS_WATCH_ATTRIBUTES)) != 0;
        // A close after writing is the end of a change. A close alone is
        // not: the tag reader opens files for writing too, and the scan's
        // own reads would start the next rescan.
        if ((ev.flags & SYS_WATCH_CLOSED) && writing_.erase(key))
            counts = true;
        if (ev.flags & (SYS_WATCH_DELETED | SYS_WATCH_MOVED_FROM)) {
            writing_.erase(key);
            ++gone_;
        }
        if (ev.flags & SYS_WATCH_WRITTEN) {
            // Still being written: held back until it is closed, but never
            // past its first change + the write hold.
            writing_.emplace(key, first);
            pending_ = true;
        }
        if (counts || (ev.flags & SYS_WATCH_WRITTEN))
            Dirty(ev.watch);
        if (counts)
            FileChanged(now, first);
    }
}

void MusicWatch::OnTick(int64_t now) {
    for (Area& area : areas_) {
        if (now < area.nextLook)
            continue;
        area.nextLook = now + pollMs_;
        std::map<std::string, uint64_t> digests;
        std::set<std::pair<uint64_t, uint64_t>> entered;
        LookAt(area.path, &digests, &entered);
        if (digests != area.digests) {
            reason_ = "changes found on " + area.path;
            Changed(now, 0);
            // The folders whose digest differs, and those new or gone.
            auto a = area.digests.begin();
            auto b = digests.begin();
            while (a != area.digests.end() || b != digests.end()) {
                if (b == digests.end() || (a != area.digests.end() && a->first < b->first)) {
                    Dirty(a->first);
                    ++a;
                } else if (a == area.digests.end() || b->first < a->first) {
                    Dirty(b->first);
                    ++b;
                } else {
                    if (a->second != b->second)
                        Dirty(a->first);
                    ++a;
                    ++b;
                }
            }
        }
        area.digests.swap(digests);
    }
    if (nextRootLook_ >= 0 && now >= nextRootLook_) {
        nextRootLook_ = -1;
        for (size_t i = 0; i < rootPaths_.size(); ++i) {
            if (rootWd_[i] >= 0)
                continue;
            WatchRoot(i, now);
            if (rootWd_[i] >= 0) {
                notice_(("The music folder " + rootPaths_[i] + " is back.").c_str());
                needFull_ = true;
                Changed(now);
            }
        }
    }
    if (nextFull_ >= 0 && now >= nextFull_) {
        // Changes in folders without a watch are seen only by scanning.
        const int wasMissing = missing_;
        nextFull_ = -1;
        Rebuild(now);
        reason_ = "periodic full rescan, " + std::to_string(wasMissing) + " folders not watched";
        pending_ = true;
        dueAt_ = std::max(dueAt_, now);
    }
}

bool MusicWatch::ScanDue(int64_t now) const {
    return pending_ && now >= DueAt();
}

int64_t MusicWatch::MsUntilNext(int64_t now) const {
    int64_t next = -1;
    auto take = [&](int64_t at) {
        const int64_t wait = std::max<int64_t>(0, at - now);
        if (next < 0 || wait < next)
            next = wait;
    };
    if (pending_)
        take(DueAt());
    if (nextRootLook_ >= 0)
        take(nextRootLook_);
    if (nextFull_ >= 0)
        take(nextFull_);
    for (const Area& area : areas_)
        take(area.nextLook);
    return next;
}

std::string MusicWatch::TakeTrigger(Changes* changes) {
    if (changes) {
        changes->full = needFull_ || !links_.empty() || reachedTwice_;
        changes->folders.assign(dirty_.begin(), dirty_.end());
        changes->trees.assign(dirtyTrees_.begin(), dirtyTrees_.end());
    }
    needFull_ = false;
    dirty_.clear();
    dirtyTrees_.clear();
    std::string text = std::to_string(events_) + (events_ == 1 ? " event" : " events");
    if (!reason_.empty())
        text = events_ > 0 ? reason_ + ", " + text : reason_;
    pending_ = false;
    dueAt_ = 0;
    events_ = 0;
    reason_.clear();
    // A file still being written holds the next round back from its next
    // change on, for at most the write hold again.
    writing_.clear();
    firstChange_.clear();
    return text;
}

size_t MusicWatch::MemoryBytes() const {
    return nodes_.capacity() * sizeof(Node) + names_.capacity();
}
