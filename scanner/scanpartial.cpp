#include "scanpartial.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <deque>
#include <set>

#include <sqlite3.h>

#include "enginelog.h"
#include "scancache.h"
#include "scanner.h"
#include "scanwalk.h"
#include "sys.h"

// Keeps what the walk applies, folder by folder.
class TallyRecorder : public WalkTally {
public:
    explicit TallyRecorder(ScanTally* tally) : tally_(tally) {}
    // Folders listed start empty (the caller forgets what they held
    // before): a song found current may be told before its folder.
    void Folder(const std::string& path, int root) override {
        if (root < 0 || root > 2)
            root = 0;
        tally_->folders_[root][path];
        listed_.push_back(std::make_pair(root, path));
    }
    void Song(const char* folder, size_t folderLen, int root, uint32_t id, int32_t songLen, bool stored) override {
        if (root < 0 || root > 2)
            root = 0;
        // Songs come folder by folder: the last one found is mostly the one.
        if (!current_ || currentRoot_ != root || currentPath_.size() != folderLen ||
            currentPath_.compare(0, folderLen, folder, folderLen) != 0) {
            currentPath_.assign(folder, folderLen);
            currentRoot_ = root;
            current_ = &tally_->folders_[root][currentPath_];
        }
        current_->ids.push_back(id);
        current_->length += songLen;
        if (stored)
            stored_.push_back(id);
    }
    // Entries of the tally were forgotten: the remembered one may be gone.
    void Forgot() { current_ = nullptr; }
    // The folders listed and the IDs stored since the last Take.
    void Take(std::vector<std::pair<int, std::string>>* listed, std::vector<uint32_t>* stored) {
        listed->swap(listed_);
        stored->swap(stored_);
        listed_.clear();
        stored_.clear();
        current_ = nullptr;
    }

private:
    ScanTally* tally_;
    ScanTally::Folder* current_ = nullptr;
    std::string currentPath_;
    int currentRoot_ = 0;
    std::vector<std::pair<int, std::string>> listed_;
    std::vector<uint32_t> stored_;
};

ScanTally::ScanTally() = default;
ScanTally::~ScanTally() = default;

size_t ScanTally::FolderCount() const {
    return folders_[0].size() + folders_[1].size() + folders_[2].size();
}

size_t ScanTally::MemoryBytes() const {
    size_t bytes = seen_.capacity() * sizeof(uint32_t);
    for (const auto& slot : folders_)
        for (const auto& f : slot)
            bytes += f.first.capacity() + sizeof(f) + 32 + f.second.ids.capacity() * sizeof(uint32_t);
    return bytes;
}

namespace {

void CurrentRoots(std::string roots[3]) {
    ScanSettingsLock lock;
    for (int slot = 0; slot < 3; ++slot) {
        std::string f = g_ScanSettings.MusicFolder[slot];
        if (!f.empty() && f.back() != kSysPathSepChar)
            f += kSysPathSepChar;
        roots[slot] = f;
    }
}

bool Below(const std::string& path, const std::string& folder) {
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0;
}

std::string ParentOf(const std::string& folder) {
    // folder ends in the separator; the parent is what comes before its name.
    const size_t at = folder.size() > 1 ? folder.rfind(kSysPathSepChar, folder.size() - 2) : std::string::npos;
    return at == std::string::npos ? std::string() : folder.substr(0, at + 1);
}

bool IsFolder(const std::string& path) {
    SysFileStatus st;
    return SysFileStat(path.c_str(), &st) && st.isFolder;
}

bool CanList(const std::string& path) {
    SysDirSearch* search = SysDirOpen(path.c_str());
    if (!search)
        return false;
    SysDirClose(search);
    return true;
}

// Removes one entry per ID of gone from the sorted multiset all.
void RemoveEach(std::vector<uint32_t>* all, std::vector<uint32_t> gone) {
    std::sort(gone.begin(), gone.end());
    std::vector<uint32_t> kept;
    kept.reserve(all->size());
    std::set_difference(all->begin(), all->end(), gone.begin(), gone.end(), std::back_inserter(kept));
    all->swap(kept);
}

void AddEach(std::vector<uint32_t>* all, std::vector<uint32_t> added) {
    std::sort(added.begin(), added.end());
    std::vector<uint32_t> merged;
    merged.reserve(all->size() + added.size());
    std::merge(all->begin(), all->end(), added.begin(), added.end(), std::back_inserter(merged));
    all->swap(merged);
}

size_t CountOf(const std::vector<uint32_t>& all, uint32_t id) {
    auto range = std::equal_range(all.begin(), all.end(), id);
    return (size_t)(range.second - range.first);
}

// Forgets folder and everything below it in one slot's map; their IDs go
// to *gone.
void ForgetTree(std::map<std::string, ScanTally::Folder>* folders, const std::string& folder,
                std::vector<uint32_t>* gone, int64_t* length) {
    auto it = folders->lower_bound(folder);
    while (it != folders->end() && Below(it->first, folder)) {
        gone->insert(gone->end(), it->second.ids.begin(), it->second.ids.end());
        *length += it->second.length;
        it = folders->erase(it);
    }
}

}  // namespace

bool StartTally(ScanTally* tally) {
    tally->valid_ = false;
    for (auto& slot : tally->folders_)
        slot.clear();
    tally->seen_.clear();
    tally->count_ = tally->length_ = 0;
    CurrentRoots(tally->roots_);
    tally->recorder_.reset(new TallyRecorder(tally));
    SetWalkTally(tally->recorder_.get());
    return true;
}

void FinishTally(ScanTally* tally) {
    SetWalkTally(nullptr);
    std::vector<std::pair<int, std::string>> listed;
    std::vector<uint32_t> stored;
    if (tally->recorder_)
        tally->recorder_->Take(&listed, &stored);
    tally->recorder_.reset();
    for (const auto& slot : tally->folders_) {
        for (const auto& f : slot) {
            tally->seen_.insert(tally->seen_.end(), f.second.ids.begin(), f.second.ids.end());
            tally->length_ += f.second.length;
        }
    }
    std::sort(tally->seen_.begin(), tally->seen_.end());
    tally->count_ = (int64_t)tally->seen_.size();
    // Anything the walk counted that the tally did not see (or a walk cut
    // short) leaves partial rescans to a full one.
    tally->valid_ = !ScanStopRequested() && g_ScanJob.storeFailures == 0 && tally->count_ > 0 &&
                    tally->count_ == g_ScanJob.songCount && tally->length_ == g_ScanJob.totalLength;
}

int RunPartialScan(ScanTally* tally, const std::vector<std::string>& folderList,
                   const std::vector<std::string>& treeList, std::vector<uint32_t>* touched) {
    touched->clear();
    if (!tally->valid_)
        return -1;
    tally->valid_ = false;  // until it has gone through
    std::string roots[3];
    CurrentRoots(roots);
    for (int slot = 0; slot < 3; ++slot)
        if (roots[slot] != tally->roots_[slot])
            return -1;
    char* err = nullptr;
    if (EnsureSongsTable(&err) != SQLITE_OK) {
        sqlite3_free(err);
        return -1;
    }

    // Which slot each changed path belongs to: exactly one, or a full scan.
    auto slotOf = [&](const std::string& path) {
        int found = -1;
        for (int slot = 0; slot < 3; ++slot) {
            if (roots[slot].empty() || !Below(path, roots[slot]))
                continue;
            if (found >= 0)
                return -2;
            found = slot;
        }
        return found;
    };
    std::set<std::string> folders[3];  // to list again, per slot
    std::vector<uint32_t> gone;        // one entry per song forgotten
    int64_t goneLength = 0;
    std::set<std::string> forgotten[3];  // trees forgotten whole
    for (const std::string& tree : treeList) {
        const int slot = slotOf(tree);
        if (slot < 0 || tree == roots[slot])
            return -1;
        ForgetTree(&tally->folders_[slot], tree, &gone, &goneLength);
        forgotten[slot].insert(tree);
        folders[slot].insert(ParentOf(tree));
    }
    for (const std::string& folder : folderList) {
        const int slot = slotOf(folder);
        if (slot < 0)
            return -1;
        folders[slot].insert(folder);
    }

    g_ScanJob.songCount = 0;
    g_ScanJob.totalLength = 0;
    g_ScanJob.cacheHits = 0;
    g_ScanJob.cacheMisses = 0;
    g_ScanJob.dirCount = 0;
    g_ScanJob.skipCount = 0;
    g_ScanJob.storeFailures = 0;
    g_ScanJob.storeError[0] = '\0';
    g_ScanJob.dirQueue.clear();
    g_ScanJob.dirRoot.clear();

    TallyRecorder recorder(tally);
    SetWalkTally(&recorder);
    // Only the changed folders are entered: listing their queued
    // sub-folders ahead would read what the rescan is meant to leave alone.
    BeginWalk(false);
    bool full = false;
    for (int slot = 0; slot < 3 && !full; ++slot) {
        auto& known = tally->folders_[slot];
        std::set<std::string> done;  // listed by this rescan already
        for (const std::string& folder : folders[slot]) {
            if (done.count(folder))
                continue;
            const bool underForgotten = std::any_of(forgotten[slot].begin(), forgotten[slot].end(),
                                                    [&](const std::string& t) { return Below(folder, t); });
            auto it = known.find(folder);
            if (it == known.end()) {
                // New below a folder listed here (walked with it), or below a
                // folder already gone: nothing of its own to do.
                if (underForgotten || folders[slot].count(ParentOf(folder)) || !known.count(ParentOf(folder)))
                    continue;
                full = true;
                break;
            }
            if (!IsFolder(folder)) {
                // Gone: the folder above it, listed again, lets it go. A
                // music folder that is gone is the engine's to judge.
                if (folder == roots[slot] || !folders[slot].count(ParentOf(folder))) {
                    full = true;
                    break;
                }
                continue;
            }
            if (!CanList(folder)) {
                full = true;
                break;
            }
            // Its old songs go; the listing counts the ones there now.
            gone.insert(gone.end(), it->second.ids.begin(), it->second.ids.end());
            goneLength += it->second.length;
            it->second = ScanTally::Folder();
            std::vector<std::string> before;  // its subfolders as known
            for (auto sub = known.upper_bound(folder); sub != known.end() && Below(sub->first, folder); ++sub)
                if (sub->first.find(kSysPathSepChar, folder.size()) == sub->first.size() - 1)
                    before.push_back(sub->first);
            g_ScanJob.dirQueue.clear();
            g_ScanJob.dirRoot.clear();
            ScanDir(folder.c_str(), slot);
            done.insert(folder);
            std::set<std::string> now(g_ScanJob.dirQueue.begin(), g_ScanJob.dirQueue.end());
            g_ScanJob.dirQueue.clear();
            g_ScanJob.dirRoot.clear();
            for (const std::string& sub : before)
                if (!now.count(sub)) {
                    ForgetTree(&known, sub, &gone, &goneLength);
                    recorder.Forgot();
                }
            // New folders are walked whole, breadth first as a full walk.
            std::deque<std::string> fresh;
            for (const std::string& sub : now)
                if (!known.count(sub))
                    fresh.push_back(sub);
            while (!fresh.empty() && !full && !ScanStopRequested()) {
                const std::string dir = fresh.front();
                fresh.pop_front();
                if (!CanList(dir)) {
                    full = true;
                    break;
                }
                ScanDir(dir.c_str(), slot);
                done.insert(dir);
                while (!g_ScanJob.dirQueue.empty()) {
                    fresh.push_back(g_ScanJob.dirQueue.front());
                    g_ScanJob.dirQueue.pop_front();
                }
                g_ScanJob.dirRoot.clear();
            }
            if (full)
                break;
        }
    }
    FinishWalk();
    SetWalkTally(nullptr);
    std::vector<std::pair<int, std::string>> listed;
    std::vector<uint32_t> stored;
    recorder.Take(&listed, &stored);
    if (full || ScanStopRequested())
        return -1;

    // What the listed folders count now.
    std::vector<uint32_t> added;
    int64_t addedLength = 0;
    for (const auto& l : listed) {
        const ScanTally::Folder& f = tally->folders_[l.first][l.second];
        added.insert(added.end(), f.ids.begin(), f.ids.end());
        addedLength += f.length;
    }
    RemoveEach(&tally->seen_, gone);
    AddEach(&tally->seen_, added);
    tally->count_ = (int64_t)tally->seen_.size();
    tally->length_ += addedLength - goneLength;

    std::vector<uint32_t> changed = gone;
    changed.insert(changed.end(), added.begin(), added.end());
    changed.insert(changed.end(), stored.begin(), stored.end());
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    // An ID met twice: which path's row a full walk leaves depends on its
    // order.
    for (uint32_t id : changed)
        if (CountOf(tally->seen_, id) > 1)
            return -1;
    // A music folder left without songs is the engine's to judge.
    for (int slot = 0; slot < 3; ++slot) {
        if (roots[slot].empty())
            continue;
        size_t songs = 0;
        for (const auto& f : tally->folders_[slot])
            songs += f.second.ids.size();
        if (songs == 0)
            return -1;
    }
    // Songs no folder counts any more leave the database.
    for (uint32_t id : gone) {
        if (CountOf(tally->seen_, id) == 0) {
            char sql[64];
            snprintf(sql, sizeof(sql), "UPDATE Songs SET Seen=0 WHERE ID=%" PRIu32, id);
            if (RunQuery(sql) != SQLITE_OK)
                return -1;
        }
    }
    touched->swap(changed);
    g_ScanJob.songCount = (int32_t)tally->count_;
    g_ScanJob.totalLength = (int32_t)tally->length_;
    tally->valid_ = g_ScanJob.storeFailures == 0;
    return g_ScanJob.songCount;
}
