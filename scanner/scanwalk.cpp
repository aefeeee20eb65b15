#include "scanwalk.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tstring.h>

#include "GenLib.h"
#include "enginelog.h"
#include "sys.h"
#include "sysfile.h"
#include "musicdb.h"
#include "scancache.h"
#include "scankeep.h"
#include "scanproblems.h"
#include "tagstream.h"

namespace {

const char* const kMusicExtensions[] = {".mp3", ".ogg", ".mpc", ".flac", ".cm3", ".speex"};

// New rows are written in groups of this many, between folders (or inside a
// folder that has more new files than that).
const size_t kRowsPerWrite = 1000;

struct CrcTable {
    uint32_t entry[256];
    CrcTable() {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[n] = c;
        }
    }
};

// True when folder, an entry of dir, resolves to dir itself or to a folder
// above it: a link like that would make the walk go round without end.
// *realDir caches the resolved dir ("" until first needed).
bool LeadsBackUp(const char* dir, const std::string& folder, std::string* realDir) {
    if (realDir->empty() && !SysResolvePath(dir, realDir))
        return false;
    std::string real;
    if (!SysResolvePath(folder.c_str(), &real))
        return false;
    if (realDir->compare(0, real.size(), real) != 0)
        return false;
    return real.size() == realDir->size() || (*realDir)[real.size()] == '/' || real == "/";
}

// The folders each music folder slot's walk has entered in this scan, by
// device and inode: links between sibling folders would otherwise lead the
// walk into the same folders again and again, without end. Each slot has its
// own set, so a folder configured twice (or inside another configured one) is
// still listed once per slot.
struct FolderKey {
    uint64_t device, inode;
    bool operator==(const FolderKey& o) const { return device == o.device && inode == o.inode; }
};
struct FolderKeyHash {
    size_t operator()(const FolderKey& k) const { return std::hash<uint64_t>()(k.inode * 31 + k.device); }
};
std::unordered_set<FolderKey, FolderKeyHash> enteredFolders[3];

// Records that root's walk enters the folder of that identity. False when it
// has already entered it in this scan.
bool EnterFolderOnce(const FolderKey& key, int root) {
    if (root < 0 || root > 2)
        root = 0;
    return enteredFolders[root].insert(key).second;
}

// The same by path; true also when the folder's identity cannot be read
// (the listing then decides).
bool EnterFolderOnce(const std::string& folder, int root) {
    SysFileId id;
    if (!SysGetFileId(folder.c_str(), &id))
        return true;
    return EnterFolderOnce(FolderKey{id.device, id.inode}, root);
}

// Folder listings and the statuses of their entries, read ahead of the
// walk by helper threads in the order the folders were queued, so that a
// share's round trips overlap instead of being paid one entry after another.
// The walk takes each listing in its turn and decides as if it had read it
// itself: only the time of the system's answers moves, never their use.
class ListingsAhead {
public:
    explicit ListingsAhead(int threads);
    ~ListingsAhead();
    // A folder queued for the walk (job thread).
    void Want(const std::string& folder);
    // The listing of folder when it is the next one read ahead (waiting
    // for it), else a listing made now; nullptr with errno set when the
    // folder cannot be listed. Job thread.
    SysDirSearch* Open(const char* folder);

private:
    struct Folder {
        std::string path;
        SysDirSearch* search = nullptr;
        int openError = 0;
        size_t chunksLeft = 0;
        bool ready = false;
    };
    struct Chunk {
        std::shared_ptr<Folder> folder;
        std::vector<size_t> entries;
    };
    static unsigned Routine(ThreadRecord* rec);
    void Loop();
    void List(const std::shared_ptr<Folder>& f);

    std::mutex lock_;
    std::condition_variable work_;  // something to read, or stop
    std::condition_variable done_;  // a folder became ready, or a thread ended
    std::deque<std::shared_ptr<Folder>> folders_;  // queued, not yet taken
    size_t listed_ = 0;  // folders_[0, listed_) are being listed or done
    std::deque<Chunk> chunks_;
    int threads_ = 0;
    int ended_ = 0;
    bool stop_ = false;
};

// Listings are read at most this many folders ahead of the walk (the
// memory they hold stays small whatever the library's size), and the
// statuses of one folder are shared out in groups of this many entries, so
// that one large folder is read by several threads too.
const size_t kFoldersAhead = 64;
const size_t kStatsPerChunk = 16;

ListingsAhead* activeAhead = nullptr;

// The entries the walk asks the status of (see ScanDir): every one except
// "." and "..", and plain files (or devices, pipes) not named like music.
bool WalkStatsEntry(const char* name, SysDirEntryKind kind) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    return !((kind == SYS_ENTRY_FILE || kind == SYS_ENTRY_OTHER) && !IsMusicFile(name));
}

ListingsAhead::ListingsAhead(int threads) {
    for (int i = 0; i < threads; ++i) {
        if (!StartThread(Routine, nullptr, this))
            break;
        std::lock_guard<std::mutex> hold(lock_);
        ++threads_;
    }
}

ListingsAhead::~ListingsAhead() {
    std::unique_lock<std::mutex> hold(lock_);
    stop_ = true;
    work_.notify_all();
    done_.wait(hold, [this] { return ended_ == threads_; });
    for (auto& f : folders_)
        SysDirClose(f->search);
}

unsigned ListingsAhead::Routine(ThreadRecord* rec) {
    static_cast<ListingsAhead*>(rec->arg)->Loop();
    rec->finish(rec);
    return 0;
}

void ListingsAhead::Loop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        work_.wait(hold, [this] {
            return stop_ || !chunks_.empty() || (listed_ < folders_.size() && listed_ < kFoldersAhead);
        });
        if (stop_)
            break;
        // The statuses of folders already listed first: the walk waits for
        // the earliest folder.
        if (!chunks_.empty()) {
            Chunk c = std::move(chunks_.front());
            chunks_.pop_front();
            hold.unlock();
            for (size_t i : c.entries)
                SysDirAheadStat(c.folder->search, i);
            hold.lock();
            if (--c.folder->chunksLeft == 0) {
                SysDirAheadDone(c.folder->search);
                c.folder->ready = true;
                done_.notify_all();
            }
            continue;
        }
        std::shared_ptr<Folder> f = folders_[listed_++];
        hold.unlock();
        List(f);
        hold.lock();
    }
    // The reader may be destroyed as soon as it sees this.
    ++ended_;
    done_.notify_all();
}

// Lists one folder and shares out the statuses to read (lock_ not held).
void ListingsAhead::List(const std::shared_ptr<Folder>& f) {
    f->search = SysDirReadAll(f->path.c_str());
    f->openError = f->search ? 0 : (errno ? errno : EIO);
    std::vector<Chunk> chunks;
    const size_t n = SysDirAheadCount(f->search);
    for (size_t i = 0; i < n; ++i) {
        SysDirEntryKind kind;
        const char* name = SysDirAheadName(f->search, i, &kind);
        if (!WalkStatsEntry(name, kind))
            continue;
        if (chunks.empty() || chunks.back().entries.size() >= kStatsPerChunk)
            chunks.push_back(Chunk{f, {}});
        chunks.back().entries.push_back(i);
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (chunks.empty()) {
        SysDirAheadDone(f->search);
        f->ready = true;
        done_.notify_all();
        return;
    }
    f->chunksLeft = chunks.size();
    for (auto& c : chunks)
        chunks_.push_back(std::move(c));
    work_.notify_all();
}

void ListingsAhead::Want(const std::string& folder) {
    std::shared_ptr<Folder> f(new Folder);
    f->path = folder;
    std::lock_guard<std::mutex> hold(lock_);
    folders_.push_back(std::move(f));
    if (listed_ < kFoldersAhead)
        work_.notify_one();
}

SysDirSearch* ListingsAhead::Open(const char* folder) {
    std::unique_lock<std::mutex> hold(lock_);
    if (folders_.empty() || folders_.front()->path != folder) {
        hold.unlock();
        return SysDirOpen(folder);
    }
    std::shared_ptr<Folder> f = folders_.front();
    if (listed_ == 0) {
        // Not started yet: this thread lists it, as it would without help.
        folders_.pop_front();
        hold.unlock();
        return SysDirOpen(folder);
    }
    done_.wait(hold, [&f] { return f->ready; });
    folders_.pop_front();
    --listed_;
    // One more folder may be listed ahead now.
    work_.notify_one();
    SysDirSearch* search = f->search;
    f->search = nullptr;
    if (!search)
        errno = f->openError;
    return search;
}

void QueueFolder(const std::string& folder, int root) {
    g_ScanJob.dirQueue.push_back(folder);
    g_ScanJob.dirRoot.push_back(root);
    if (activeAhead)
        activeAhead->Want(folder);
}

// Cut to the field where a character begins, so a long text stays UTF-8.
void CopyTag(char* field, size_t size, const TagLib::String& text) {
    const char* utf8 = text.toCString(true);
    const size_t len = strlen(utf8);
    const size_t n = Utf8CutPoint(utf8, len, size - 1);
    memcpy(field, utf8, n);
    field[n] = '\0';
}

// Reading the ID3 tag of an mp3 that starts with a long run of zero bytes
// has been seen to hang the tag library; such files are skipped. The zero
// test looks at this many bytes.
const size_t kZeroTestBytes = 4096;

void ReadSongTags(SongFileStream* file, SongRecord* rec) {
    if (!file->isOpen()) {
        SetSongProblem(rec, file->name(), TAG_READ_FAILED, file->readError());
        return;
    }
    TagLib::FileRef ref(file, true, TagLib::AudioProperties::Average);
    if (ref.isNull()) {
        // A read that failed on the way is the system's problem, not the file's.
        SetSongProblem(rec, file->name(), file->readError() ? TAG_READ_FAILED : TAG_READ_NO_AUDIO, file->readError());
        return;
    }
    if (TagLib::AudioProperties* props = ref.audioProperties())
        rec->SongLen = props->length();
    TagLib::Tag* tag = ref.tag();
    if (tag && !tag->isEmpty()) {
        CopyTag(rec->Title, sizeof(rec->Title), tag->title());
        CopyTag(rec->Album, sizeof(rec->Album), tag->album());
        CopyTag(rec->Artist, sizeof(rec->Artist), tag->artist());
        CopyTag(rec->Genre, sizeof(rec->Genre), tag->genre());
    }
    const char* blanks = "\r\n\t ";
    strtrim(rec->Title, blanks);
    strtrim(rec->Album, blanks);
    strtrim(rec->Artist, blanks);
    strtrim(rec->Genre, blanks);
    SetSongProblem(rec, file->name(), file->readError() ? TAG_READ_FAILED : TAG_READ_OK, file->readError());
}

}  // namespace

bool IsMusicFile(const char* name, const char** extension) {
    const char* dot = strrchr(name, '.');
    if (!dot)
        return false;
    for (const char* ext : kMusicExtensions) {
        if (strcasecmp(dot, ext) == 0) {
            if (extension)
                *extension = dot;
            return true;
        }
    }
    return false;
}

uint32_t SongIdForPath(const char* path) {
    static const CrcTable table;
    uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char* p = (const unsigned char*)path; *p; ++p) {
        unsigned char c = *p;
        if (c >= 'A' && c <= 'Z')
            c = (unsigned char)(c - 'A' + 'a');
        crc = table.entry[(crc ^ c) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

void ReadSongTags(const char* path, SongRecord* rec) {
    SongFileStream file(path);
    ReadSongTags(&file, rec);
}

void PrepareSongTexts(SongRecord* rec, ScanVariant variant) {
    struct Field {
        char* text;
        size_t size;
    } fields[] = {
        {rec->Path, sizeof(rec->Path)},     {rec->FN, sizeof(rec->FN)},
        {rec->Artist, sizeof(rec->Artist)}, {rec->Album, sizeof(rec->Album)},
        {rec->Title, sizeof(rec->Title)},   {rec->Genre, sizeof(rec->Genre)},
    };
    // The bot's request system quotes texts with apostrophes.
    for (auto& f : fields)
        strreplace(f.text, f.size, "'", "`");
    if (variant == SCAN_VARIANT_SONGSWEEP2) {
        for (int i = 2; i < 6; ++i)
            strreplace(fields[i].text, fields[i].size, "\r", "");
        for (int i = 2; i < 6; ++i)
            strreplace(fields[i].text, fields[i].size, "\n", " ");
    }
}

namespace {

// One step of the walk, applied in walk order.
struct WalkStep {
    enum Kind { kFolder, kLine, kFile } kind;
    std::string text;  // kFolder: its path; kLine: the log line; kFile: full path
    int root = 0;      // the music folder slot it was reached from
    uint32_t id = 0;
    int64_t mTime = 0;
    size_t nameAt = 0;  // kFile: where the name begins in text
    bool mp3 = false;
    // A helper reads the file ahead; the result waits in rec (and zero).
    bool readAhead = false;
    bool done = false;  // under Walk::lock once a helper has it
    bool zero = false;  // the all-zero test skipped the file
    int readError = 0;  // errno of a read ahead that failed (0: none)
    // The cache's answer when the step was made; good only if nothing was
    // applied in between (Walk::AddFile knows).
    bool asked = false;
    bool found = false;
    int64_t cachedTime = 0;
    int32_t cachedLen = 0;
    std::unique_ptr<SongRecord> rec;
};

// The walk in progress: the steps not yet applied, in walk order, and the
// helpers that read ahead. Helpers touch only their own step's record and
// flags, and never the cache, the counters or the log.
class Walk {
public:
    // readers: threads that read ahead (none when 1 or fewer); parsers: how
    // many of them may parse at once (the rest wait for the file system).
    Walk(int readers, int parsers);
    ~Walk();
    // Queues one step; applies every finished step at the head.
    void Add(std::unique_ptr<WalkStep> step);
    // A file step made on the caller's stack: applied at once when nothing
    // waits before it (the common case of a rescan, with no allocation),
    // else copied into the queue.
    void AddFile(WalkStep* step);
    // Applies every step, waiting for the reads still running.
    void Drain();
    bool threaded() const { return helpers_ > 0; }

private:
    static unsigned HelperRoutine(ThreadRecord* rec);
    void HelperLoop();
    // Applies the head step; false (nothing done) when it is still being
    // read and wait is false.
    bool ApplyHead(bool wait);
    // flush: write the waiting rows when a group is full (a step applied
    // out of turn leaves that to the steps in turn, so a failed write is
    // reported among the same lines as before).
    void Apply(WalkStep* step, bool flush = true);

    std::mutex lock_;
    std::condition_variable work_;  // a read is queued, or stop
    std::condition_variable done_;  // a read finished, or a helper ended
    std::deque<WalkStep*> reads_;   // reads not yet taken by a helper
    std::deque<std::unique_ptr<WalkStep>> steps_;
    size_t readsInFlight_ = 0;      // read-ahead steps not yet applied
    // The IDs of the file steps in steps_, each with its count: a step of
    // another ID cannot change what the cache answers for a file.
    std::unordered_map<uint32_t, int> queuedIds_;
    int helpers_ = 0;
    int ended_ = 0;
    bool stop_ = false;
    // Parsing is work for a core; waiting for a share is not. More helpers
    // than cores keep many reads in flight, and only this many parse at once,
    // so the job thread keeps its share of the cores.
    std::mutex parseLock_;
    std::condition_variable parseFree_;
    int parsers_ = 0;
    const ScanVariant variant_;
    const bool zeroWhenRead_;
    std::string problem_;  // Apply's room for a cached problem text
};

// Reads ahead stop here: enough to keep the helpers busy while the job
// thread writes a group of new rows (kRowsPerWrite), few enough that the
// records waiting stay small (about 1 MB). The steps queued behind a slow
// read are bounded too, so one huge file cannot make the queue grow with the
// library.
const size_t kReadsAhead = 512;
const size_t kStepsAhead = 8192;

Walk* activeWalk = nullptr;
WalkTally* walkTally = nullptr;

int CoreCount() {
    int n = (int)std::thread::hardware_concurrency();
    return n < 1 ? 1 : n;
}

// Unless set, a share's round trips are waited for by this many helpers at
// once (for the tags, and again for the listings); on a local disk they
// mostly sleep.
const int kHelpersInFlight = 16;

// Tag-reading helpers: as set, or enough to keep a share busy. 1 means the
// job thread does everything itself, the listings too.
int ReaderCount() {
    int n = GetScanReaderThreads();
    if (n <= 0)
        n = std::max(kHelpersInFlight, CoreCount());
    return n;
}

// How many of them parse at once: as set, or one per core.
int ParserCount() {
    int n = GetScanReaderThreads();
    return n > 0 ? n : CoreCount();
}

void NoteZeroStart(const std::string& path) {
    NoteScanProblem(kProblemZeroStart, path,
                    "its first 4096 bytes are zero; not listed, as reading its tags can hang the tag reader");
}

// A path that does not fit the database's 259-character field.
void NotePathTooLong(const std::string& path) {
    NoteScanProblem(kProblemPathTooLong, path,
                    std::to_string(path.size()) + " characters, the database holds at most " +
                        std::to_string(SCAN_MAX_PATH - 1) + "; not listed. Shorten a folder or file name");
}

bool IsMp3(const char* ext) {
    return strcasecmp(ext, ".mp3") == 0;
}

// The new record of a file to be read: zeroed, with its modification time,
// folder and name.
void NewRecord(WalkStep* step) {
    step->rec.reset(new SongRecord);
    SongRecord* rec = step->rec.get();
    memset(rec, 0, sizeof(*rec));
    rec->mTime = step->mTime;
    const std::string folder = step->text.substr(0, step->nameAt);
    quill::strlcpy(rec->Path, folder.c_str(), sizeof(rec->Path));
    quill::strlcpy(rec->FN, step->text.c_str() + step->nameAt, sizeof(rec->FN));
}

Walk::Walk(int readers, int parsers)
    : parsers_(parsers < 1 ? 1 : parsers), variant_(GetScanVariant()), zeroWhenRead_(GetZeroTestOnlyWhenRead()) {
    if (readers <= 1)
        return;
    for (int i = 0; i < readers; ++i) {
        if (!StartThread(HelperRoutine, nullptr, this))
            break;
        std::lock_guard<std::mutex> hold(lock_);
        ++helpers_;
    }
}

Walk::~Walk() {
    Drain();
    std::unique_lock<std::mutex> hold(lock_);
    stop_ = true;
    work_.notify_all();
    done_.wait(hold, [this] { return ended_ == helpers_; });
}

unsigned Walk::HelperRoutine(ThreadRecord* rec) {
    static_cast<Walk*>(rec->arg)->HelperLoop();
    rec->finish(rec);
    return 0;
}

void Walk::HelperLoop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        work_.wait(hold, [this] { return stop_ || !reads_.empty(); });
        if (reads_.empty())
            break;
        WalkStep* step = reads_.front();
        reads_.pop_front();
        hold.unlock();
        // Once a music folder is gone, reading its files would only wait
        // for the same error file by file; nothing of the walk is used.
        if (!ScanFolderLost()) {
            SongFileStream file(step->text.c_str());
            file.ReadAhead();
            {
                std::unique_lock<std::mutex> parse(parseLock_);
                parseFree_.wait(parse, [this] { return parsers_ > 0; });
                --parsers_;
            }
            if (zeroWhenRead_ && variant_ == SCAN_VARIANT_SONGSWEEP2 && step->mp3 &&
                file.BeginsWithZeros(kZeroTestBytes)) {
                step->zero = true;
            } else {
                ReadSongTags(&file, step->rec.get());
                PrepareSongTexts(step->rec.get(), variant_);
            }
            step->readError = file.readError();
            {
                std::lock_guard<std::mutex> parse(parseLock_);
                ++parsers_;
                parseFree_.notify_one();
            }
        }
        hold.lock();
        step->done = true;
        done_.notify_all();
    }
    // The walk may be destroyed as soon as it sees this, so it is the last
    // thing the helper does with it.
    ++ended_;
    done_.notify_all();
}

void Walk::Add(std::unique_ptr<WalkStep> step) {
    if (steps_.empty() && !step->readAhead) {
        Apply(step.get());
        return;
    }
    if (step->readAhead) {
        std::lock_guard<std::mutex> hold(lock_);
        ++readsInFlight_;
        reads_.push_back(step.get());
        work_.notify_one();
    }
    if (step->kind == WalkStep::kFile)
        ++queuedIds_[step->id];
    steps_.push_back(std::move(step));
    while (!steps_.empty() && ApplyHead(false)) {
    }
    while (readsInFlight_ >= kReadsAhead || steps_.size() >= kStepsAhead)
        ApplyHead(true);
}

void Walk::AddFile(WalkStep* step) {
    if (steps_.empty() && !step->readAhead) {
        Apply(step);
        return;
    }
    // A file the cache already holds as it is (the common case of a
    // rescan) is only counted and marked seen: that lands the same whether
    // it is done now or after the steps waiting before it, as long as none
    // of them is a file of the same ID, whose row could change the answer.
    // It writes no row and no line, so nothing it leaves depends on the order.
    if (step->asked && step->found && step->cachedTime == step->mTime && !step->readAhead &&
        queuedIds_.find(step->id) == queuedIds_.end()) {
        Apply(step, false);
        return;
    }
    // Rows applied before it may change the answer: ask again then.
    step->asked = false;
    std::unique_ptr<WalkStep> queued(new WalkStep);
    queued->kind = step->kind;
    queued->text.swap(step->text);
    queued->id = step->id;
    queued->mTime = step->mTime;
    queued->nameAt = step->nameAt;
    queued->root = step->root;
    queued->mp3 = step->mp3;
    queued->readAhead = step->readAhead;
    queued->rec = std::move(step->rec);
    Add(std::move(queued));
}

void Walk::Drain() {
    while (!steps_.empty())
        ApplyHead(true);
}

bool Walk::ApplyHead(bool wait) {
    WalkStep* head = steps_.front().get();
    if (head->readAhead) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!head->done && !wait)
            return false;
        done_.wait(hold, [head] { return head->done; });
        --readsInFlight_;
    }
    std::unique_ptr<WalkStep> step = std::move(steps_.front());
    steps_.pop_front();
    if (step->kind == WalkStep::kFile) {
        auto it = queuedIds_.find(step->id);
        if (--it->second == 0)
            queuedIds_.erase(it);
    }
    Apply(step.get());
    return true;
}

// Everything that a one-thread walk does with a step, in its order: the
// cache is asked here, not when the step was queued, so rows stored by the
// steps before it count exactly as they would have. A read done ahead is
// used when the file is still to be read, dropped otherwise; a file to be
// read that was not read ahead is read now.
void Walk::Apply(WalkStep* step, bool flush) {
    switch (step->kind) {
    case WalkStep::kFolder:
        ScanLog("ScanDir: %s", step->text.c_str());
        g_ScanJob.dirCount.fetch_add(1, std::memory_order_relaxed);
        if (walkTally)
            walkTally->Folder(step->text, step->root);
        return;
    case WalkStep::kLine:
        EngineScanLog("%s", step->text.c_str());
        return;
    case WalkStep::kFile:
        break;
    }
    if (ScanFolderLost())
        return;
    int64_t cachedTime = step->cachedTime;
    int32_t cachedLen = step->cachedLen;
    const bool found = step->asked ? step->found : FindSongTime(step->id, &cachedTime, &cachedLen);
    const bool current = found && cachedTime == step->mTime;
    // A file read here is opened once, for the zero test and the tags.
    std::unique_ptr<SongFileStream> file;
    if (!current && !step->readAhead)
        file.reset(new SongFileStream(step->text.c_str()));
    if (!current && zeroWhenRead_ && variant_ == SCAN_VARIANT_SONGSWEEP2 && step->mp3) {
        if (step->readAhead ? step->zero : file->BeginsWithZeros(kZeroTestBytes)) {
            EngineScanLog("'%s' begins with all zeros!\n", step->text.c_str());
            EngineScanLog("Skipping ID3 read since it can cause a deadlock in taglib...\n");
            NoteZeroStart(step->text);
            return;
        }
    }
    NoteSongId(step->id, step->text, step->nameAt);
    if (current) {
        MarkSongSeen(step->id);
        g_ScanJob.totalLength.fetch_add(cachedLen, std::memory_order_relaxed);
        // The problem the file had when it was read, kept with its row.
        if (FindSongProblem(step->id, &problem_) && !problem_.empty())
            NoteStoredProblem(step->text, problem_.c_str());
    } else {
        if (!step->readAhead) {
            // Not read ahead: read here, as the one-thread walk does.
            NewRecord(step);
            ReadSongTags(file.get(), step->rec.get());
            PrepareSongTexts(step->rec.get(), variant_);
            step->readError = file->readError();
        }
        // A file that could not be read whole would be stored without its
        // tags and length, and kept so until it changes: its last row
        // stands instead (or it was deleted since the listing).
        if (step->readError) {
            NoteScanProblem(kProblemUnreadable, step->text,
                            std::string(strerror(step->readError)) + "; its song from the last scan stays, if any");
            NoteUnreadableFile(step->text, step->id, step->readError);
            return;
        }
        SongRecord* rec = step->rec.get();
        g_ScanJob.totalLength.fetch_add(rec->SongLen, std::memory_order_relaxed);
        NoteStoredProblem(step->text, rec->Problem);
        StoreSong(step->id, rec);
    }
    if (found)
        g_ScanJob.cacheHits.fetch_add(1, std::memory_order_relaxed);
    else
        g_ScanJob.cacheMisses.fetch_add(1, std::memory_order_relaxed);
    g_ScanJob.songCount.fetch_add(1, std::memory_order_relaxed);
    if (walkTally)
        walkTally->Song(step->text.data(), step->nameAt, step->root, step->id,
                        current ? cachedLen : step->rec->SongLen, !current);
    if (flush && PendingSongCount() >= kRowsPerWrite)
        FlushPendingSongs();
}

}  // namespace

void SetWalkTally(WalkTally* tally) {
    walkTally = tally;
}

void BeginWalk(bool listAhead) {
    for (auto& set : enteredFolders)
        set.clear();
    const int readers = ReaderCount();
    if (!activeWalk)
        activeWalk = new Walk(readers, ParserCount());
    if (!activeAhead && readers > 1 && listAhead)
        activeAhead = new ListingsAhead(kHelpersInFlight);
}

void FinishWalk() {
    delete activeWalk;
    activeWalk = nullptr;
    delete activeAhead;
    activeAhead = nullptr;
}

void QueueMusicFolder(const std::string& folder, int slot) {
    EnterFolderOnce(folder, slot);
    QueueFolder(folder, slot);
}

void ScanDir(const char* dirPath, int root) {
    std::unique_ptr<Walk> own;
    Walk* walk = activeWalk;
    if (!walk) {
        own.reset(new Walk(1, 1));
        walk = own.get();
    }
    const ScanVariant variant = GetScanVariant();
    const bool zeroWhenRead = GetZeroTestOnlyWhenRead();
    auto line = [walk](std::string text) {
        std::unique_ptr<WalkStep> step(new WalkStep);
        step->kind = WalkStep::kLine;
        step->text = std::move(text);
        walk->Add(std::move(step));
    };
    {
        std::unique_ptr<WalkStep> step(new WalkStep);
        step->kind = WalkStep::kFolder;
        step->text = dirPath;
        step->root = root;
        walk->Add(std::move(step));
    }

    const size_t dirLen = strlen(dirPath);
    // A folder that cannot be listed has no entries; its songs are kept
    // from the last scan.
    SysDirSearch* listing = activeAhead ? activeAhead->Open(dirPath) : SysDirOpen(dirPath);
    if (!listing) {
        const int err = errno;
        NoteScanProblem(kProblemFolderUnreadable, dirPath, strerror(err));
        if (NoteUnreadableFolder(dirPath, err))
            return;
    }

    char name[GENLIB_MAX_PATH];
    char text[GENLIB_MAX_PATH * 2 + 128];
    WalkStep file;
    file.kind = WalkStep::kFile;
    file.root = root;
    std::string full;
    full.reserve(SCAN_MAX_PATH * 2);
    std::string realDir;

    SysDirEntryKind kind;
    while (SysDirNext(listing, name, sizeof(name), &kind)) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        const size_t nameLen = strlen(name);
        full.assign(dirPath, dirLen);
        full.append(name, nameLen);
        SysFileStatus st;
        if (full.size() > SCAN_MAX_PATH - 1) {
            // The cache and the database keep paths in 260-byte fields. Only
            // what the scan would have used is worth a line.
            if (SysFileStat(full.c_str(), &st) &&
                (st.isFolder ? name[0] != '.' : st.isRegular && IsMusicFile(name))) {
                g_ScanJob.skipCount.fetch_add(1, std::memory_order_relaxed);
                snprintf(text, sizeof(text), "Skipping '%s': path longer than %d characters\n", full.c_str(),
                         SCAN_MAX_PATH - 1);
                line(text);
                NotePathTooLong(st.isFolder ? full + kSysPathSepChar : full);
            }
            continue;
        }
        // A plain file (or a device or pipe) that is not named like music
        // would be passed over after its stat; the listing already tells.
        if ((kind == SYS_ENTRY_FILE || kind == SYS_ENTRY_OTHER) && !IsMusicFile(name))
            continue;
        if (!SysDirEntryStat(listing, name, &st)) {
            // An entry listed but not reachable: a link that leads nowhere
            // (a share not mounted), or an I/O error. A music file keeps
            // its row, a folder its rows; the listing tells which it was.
            const int err = errno;
            const bool dangling = kind == SYS_ENTRY_LINK;
            bool end = false;
            if (kind != SYS_ENTRY_FOLDER && IsMusicFile(name)) {
                NoteMusicFound(root);
                end = NoteUnreadableFile(full, SongIdForPath(full.c_str()), err, dangling);
            } else if (kind != SYS_ENTRY_FILE && kind != SYS_ENTRY_OTHER && name[0] != '.' &&
                       full.size() + 1 <= SCAN_MAX_PATH - 1) {
                end = NoteUnreadableFolder(full + kSysPathSepChar, err, false, dangling);
            }
            if (end)
                break;
            continue;
        }
        if (st.isFolder) {
            if (name[0] == '.')
                continue;
            if (full.size() + 1 > SCAN_MAX_PATH - 1) {
                g_ScanJob.skipCount.fetch_add(1, std::memory_order_relaxed);
                snprintf(text, sizeof(text), "Skipping '%s%c': path longer than %d characters\n", full.c_str(),
                         kSysPathSepChar, SCAN_MAX_PATH - 1);
                line(text);
                NotePathTooLong(full + kSysPathSepChar);
                continue;
            }
            // Only a link can lead back up: a folder that is no link lies
            // below this one.
            if (kind != SYS_ENTRY_FOLDER && LeadsBackUp(dirPath, full, &realDir)) {
                snprintf(text, sizeof(text), "Skipping '%s%c': it leads back to a folder above it\n", full.c_str(),
                         kSysPathSepChar);
                line(text);
                NoteScanProblem(kProblemLinkBackUp, full + kSysPathSepChar,
                                "a link to the folder that holds it or one above; not entered, as the walk would "
                                "go round without end");
                continue;
            }
            if (!EnterFolderOnce(FolderKey{st.device, st.inode}, root)) {
                snprintf(text, sizeof(text), "Skipping '%s%c': it leads to a folder this scan has already entered\n",
                         full.c_str(), kSysPathSepChar);
                line(text);
                continue;
            }
            QueueFolder(full + kSysPathSepChar, root);
            continue;
        }
        // Only plain files: opening a pipe or device named like a song would
        // block the scan or read without end.
        if (!st.isRegular)
            continue;
        const char* ext = nullptr;
        if (!IsMusicFile(name, &ext))
            continue;
        NoteMusicFound(root);
        const bool mp3 = IsMp3(ext);
        if (variant == SCAN_VARIANT_SONGSWEEP2 && mp3 && !zeroWhenRead) {
            if (SongFileStream(full.c_str()).BeginsWithZeros(kZeroTestBytes)) {
                line("'" + full + "' begins with all zeros!\n");
                line("Skipping ID3 read since it can cause a deadlock in taglib...\n");
                NoteZeroStart(full);
                continue;
            }
        }

        WalkStep& step = file;
        step.id = SongIdForPath(full.c_str());
        step.mTime = st.mtime;
        step.mp3 = mp3;
        step.text.assign(full);
        step.nameAt = dirLen;
        step.readAhead = false;
        step.rec.reset();
        // Asked of the rows applied so far: final when the step is applied
        // at once, a guess for a read ahead otherwise (Apply asks again).
        step.asked = walk->threaded();
        if (step.asked) {
            step.found = FindSongTime(step.id, &step.cachedTime, &step.cachedLen);
            if (!(step.found && step.cachedTime == st.mtime)) {
                NewRecord(&step);
                step.readAhead = true;
            }
        }
        walk->AddFile(&step);
    }
    // A listing that failed part way: what it gave stands, the rest is kept.
    if (listing && SysDirError(listing) != 0 && !ScanFolderLost())
        NoteUnreadableFolder(dirPath, SysDirError(listing), true);
    SysDirClose(listing);
    if (own)
        own->Drain();
}
