// Platform layer: what a long-running command-line program needs to wait
// on the file system and on the user: stop signals (SIGTERM, SIGINT) turned
// into a readable descriptor, folder watches (inotify) and one wait over
// both with a timeout. Linux; another system replaces this file and
// syswatch.cpp.
//
// Include as "syswatch.h" (target platform_watch).
//
// Threads: a SysFolderWatch is used by one thread. The stop-signal
// functions may be called from any thread; the hook runs in a signal handler.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

// ---- Stop signals ----------------------------------------------------------------

// Catches SIGTERM and SIGINT from now on: each one calls hook (which must be
// async-signal-safe; may be nullptr) and makes SysStopSignalFd() readable.
// Blocking system calls are not restarted after the signal, so a wait ends
// at once. Returns false when the handlers could not be installed.
bool SysCatchStopSignals(void (*hook)());

// True once a stop signal arrived (since SysCatchStopSignals).
bool SysStopSignalled();

// Becomes readable once a stop signal arrived (stays readable). -1 before
// SysCatchStopSignals.
int SysStopSignalFd();

// ---- Folder watches ---------------------------------------------------------------

// What one event says. Several flags may come together.
enum SysWatchFlags : uint32_t {
    SYS_WATCH_FOLDER = 1u << 0,       // the entry is a folder
    SYS_WATCH_CREATED = 1u << 1,      // name was created in the watched folder
    SYS_WATCH_DELETED = 1u << 2,      // name was deleted
    SYS_WATCH_MOVED_FROM = 1u << 3,   // name was renamed away (out of the folder)
    SYS_WATCH_MOVED_TO = 1u << 4,     // name was renamed into the folder
    SYS_WATCH_WRITTEN = 1u << 5,      // name's content changed (a write)
    SYS_WATCH_CLOSED = 1u << 6,       // name was closed after being open for writing
    SYS_WATCH_ATTRIBUTES = 1u << 7,   // name's times, mode or owner changed
    SYS_WATCH_GONE = 1u << 8,         // the watch ended: its folder was deleted, moved
                                      // away or unmounted (watch id is no longer valid)
    SYS_WATCH_OVERFLOW = 1u << 9,     // events were lost (watch id -1): trust nothing
};

struct SysWatchEvent {
    int watch = -1;     // the id SysFolderWatch::Add returned; -1 with OVERFLOW
    uint32_t flags = 0;
    std::string name;   // entry in the watched folder; "" for the folder itself
};

// Why Add failed.
enum SysWatchAddError {
    SYS_WATCH_ADD_GONE = 1,    // the folder does not exist (any more) or is no folder
    SYS_WATCH_ADD_LIMIT,       // the per-user watch limit is reached
    SYS_WATCH_ADD_OTHER,       // anything else (permission, ...); see the text
};

// The setting that raises the per-user watch limit, for messages.
extern const char* const kSysWatchLimitSetting;

// One set of folder watches. Each watch reports changes to the entries of
// one folder (not of its subfolders) and to the folder itself.
//
// For tests only: the environment variable SONGSWEEP_WATCH_TEST_LIMITS
// ("watches=N,queue=M", either part optional) makes Add fail with
// SYS_WATCH_ADD_LIMIT once N watches exist, and makes Read report an
// overflow instead of the events whenever more than M are waiting, as the
// kernel does at its own limits.
class SysFolderWatch {
public:
    SysFolderWatch() = default;
    ~SysFolderWatch();
    SysFolderWatch(const SysFolderWatch&) = delete;
    SysFolderWatch& operator=(const SysFolderWatch&) = delete;

    // Starts the set. False (with the reason in *error) when the system
    // refuses; the object is then unusable.
    bool Open(std::string* error);

    // Readable when events are waiting (for SysWaitReadable); -1 when closed.
    // Changes with Reset.
    int fd() const { return fd_; }

    // Drops every watch and every waiting event at once by starting a new
    // set. Removing watches one by one would queue one end event per watch,
    // which in a large library overflows the queue again. False (the set
    // then keeps its watches) when the system refuses a new set.
    bool Reset(std::string* error = nullptr);

    // Watches folder (a symbolic link to a folder watches that folder).
    // Returns the watch id (>= 0); the same folder (same inode) gives the
    // same id again. -1 on failure, with *why and *error (when given) set.
    int Add(const std::string& folder, SysWatchAddError* why = nullptr, std::string* error = nullptr);

    // The number of watches the system allows per user (what a test limit
    // sets, when one is set); -1 when unknown.
    int Limit() const;

    // Ends one watch (its SYS_WATCH_GONE event may still arrive).
    void Remove(int watch);

    // Appends every waiting event to *events without blocking. False when
    // reading failed (the set is then broken).
    bool Read(std::vector<SysWatchEvent>* events);

private:
    int fd_ = -1;
    int testWatchLimit_ = 0;  // 0 = none
    int testQueueLimit_ = 0;
    std::set<int> testLive_;  // with a test watch limit: the live watch ids
};

// A text that changes whenever the file at path is written, replaced or
// removed (identity, size, modification and change times to the
// nanosecond); "" when there is no such file.
std::string SysFileStamp(const std::string& path);

// True when path itself is a symbolic link (not followed).
bool SysIsSymbolicLink(const std::string& path);

// ---- File systems and the mount table --------------------------------------------

// The file system that holds folder: its type name as the mount table gives
// it ("ext4", "nfs4", "fuse.sshfs") and whether it is a network or FUSE file
// system (NFS, SMB/CIFS, FUSE, 9p, Ceph, AFS and the like), on which folder
// watches report only what this machine changes. False when folder cannot
// be looked at.
bool SysFolderFileSystem(const std::string& folder, std::string* type, bool* remote);

// The system's mount table (of this process's view), and a descriptor that
// tells when it changes.
class SysMountTable {
public:
    SysMountTable() = default;
    ~SysMountTable();
    SysMountTable(const SysMountTable&) = delete;
    SysMountTable& operator=(const SysMountTable&) = delete;

    // False when the table cannot be read; fd() is then -1.
    bool Open();
    // Signals a change of the table: give it to SysWaitReadable with its bit
    // in changeMask. -1 when not open.
    int fd() const { return fd_; }
    // The mount points now (absolute, links resolved, as the system shows
    // them), sorted. False when reading failed.
    bool Read(std::vector<std::string>* points);

private:
    int fd_ = -1;
};

// Waits until one of fds (-1 entries are skipped) is readable or timeoutMs
// passed (negative: no limit). Returns a bit mask of the readable ones (bit i
// for fds[i]), 0 on timeout or interruption by a signal. A descriptor whose
// bit is set in changeMask counts when it signals a change (the mount table)
// instead of when it is readable.
uint32_t SysWaitReadable(const int* fds, int count, int timeoutMs, uint32_t changeMask = 0);
