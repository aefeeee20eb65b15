// Rescans that cost what changed: the results of a whole walk kept folder
// by folder (the songs each folder counted), so that after a change under
// one folder only that folder is listed again, with the cache for the rest,
// and the Seen rows, song count and total length come out as a full scan of
// the library would leave them at that moment (so the music database written
// from them is byte for byte the same).
//
// Include as "scanpartial.h" (target scanner_engine). Used by watch mode;
// the same thread as the scan, while the caller holds the data folder lock.
//
// A partial rescan gives up (the caller then runs a full scan) whenever the
// result could depend on the order of a whole walk or on what the engine
// decides for a whole music folder: a folder that cannot be listed, a music
// folder that is gone or would be left without songs, a song ID met in two
// places (two slots, or two paths of one ID), a folder it was not told of
// whose parent did not change, or settings whose music folders are not those
// of the walk the tally comes from. The caller must also not ask for one when
// links to folders (or one folder reached twice) are in the library: which
// path a full walk enters a folder by depends on its order.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// What the last walk met, per music folder slot and folder.
class ScanTally {
public:
    ScanTally();
    ~ScanTally();
    ScanTally(const ScanTally&) = delete;
    ScanTally& operator=(const ScanTally&) = delete;

    // True when it holds a whole walk's results that partial rescans can
    // build on.
    bool valid() const { return valid_; }
    void Invalidate() { valid_ = false; }
    // One folder's share of the walk.
    struct Folder {
        int64_t length = 0;          // sum of the counted songs' lengths
        std::vector<uint32_t> ids;   // the counted songs, one entry each
    };

    // Folders it knows, and bytes it holds (for the benchmark).
    size_t FolderCount() const;
    size_t MemoryBytes() const;

private:
    friend class TallyRecorder;
    friend bool StartTally(ScanTally*);
    friend void FinishTally(ScanTally*);
    friend int RunPartialScan(ScanTally*, const std::vector<std::string>&, const std::vector<std::string>&,
                              std::vector<uint32_t>*);

    bool valid_ = false;
    std::string roots_[3];           // the music folders walked ("" = none)
    std::map<std::string, Folder> folders_[3];  // per slot: path (final separator) -> songs
    std::vector<uint32_t> seen_;     // every counted ID, sorted, repeats kept
    int64_t count_ = 0, length_ = 0;
    std::unique_ptr<class TallyRecorder> recorder_;
};

// A full scan that fills tally: StartTally before RunScan (or RunScanJob),
// FinishTally after it. The tally is valid afterwards when the walk ended
// normally, every song was stored, and the tally's totals are the job's.
// StartTally returns false when a walk tally is already being recorded.
bool StartTally(ScanTally* tally);
void FinishTally(ScanTally* tally);

// Lists the folders (paths with the final separator) again, with what is new
// below them (folders made or moved in are walked whole), forgets what went
// away, and forgets and walks again everything at and below each of trees
// (a file system mounted or unmounted there). Leaves Seen=1 on exactly the
// rows a full scan would, g_ScanJob.songCount and totalLength the whole
// library's (the other counters this rescan's), storeFailures and statusText
// as a scan does. *touched receives the IDs whose printed song may differ
// from before (added, removed or stored again), sorted.
// Returns the song count (as RunScan), or -1 when a full scan must run
// instead (the tally is then invalid; the cache may hold rows and flags that
// the full scan's seen pass puts right).
int RunPartialScan(ScanTally* tally, const std::vector<std::string>& folders, const std::vector<std::string>& trees,
                   std::vector<uint32_t>* touched);
