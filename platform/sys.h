// Platform layer of the support library: the few operating-system services
// that the helpers, the thread starter and the configuration class need.
// Everything here is POSIX on Linux; a Windows build replaces only this file
// and sys.cpp. Callers elsewhere never include system headers for these jobs.
//
// Include as "sys.h" or "platform/sys.h" (target platform_sys publishes both
// the platform/ folder and the source root).
//
// Threads: every function may be called from any thread unless noted.
#pragma once

#include <string>

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

// ---- Paths -----------------------------------------------------------------

// Native path separator; folders returned by this layer and by the helpers
// built on it end in it.
constexpr char kSysPathSepChar = '/';
constexpr const char* kSysPathSep = "/";

// The roaming per-user application-data folder: $XDG_DATA_HOME when set and
// not empty, else $HOME/.local/share when HOME is set and not empty. Copies at
// most size-1 bytes into buf (always terminated when size > 0). Returns false,
// buf untouched, when neither gives a folder.
bool SysGetAppDataFolder(char* buf, size_t size);

// The user's home folder ($HOME). Returns false, buf untouched, when HOME is
// missing or empty. Same copy rules as above.
bool SysGetUserProfileFolder(char* buf, size_t size);

// Full path of the running program (from /proc/self/exe). Returns false and
// leaves buf empty when it cannot be found or does not fit.
bool SysGetProgramPath(char* buf, size_t size);

// ---- Files and folders -----------------------------------------------------

struct SysFileStatus {
    int64_t size;      // bytes
    int64_t mtime;     // last modification, seconds since 1970 (64-bit)
    bool isFolder;
    bool isRegular;    // a plain file (not a folder, device, pipe or socket)
    uint64_t device;   // with inode: the file's identity (as SysGetFileId)
    uint64_t inode;
};

// Fills st (when given) and returns true when path exists; false otherwise.
bool SysFileStat(const char* path, SysFileStatus* st);

// The absolute path that path names, with every symbolic link and "." or
// ".." resolved, in *out. False (out untouched) when path does not exist or
// cannot be resolved. Any thread.
bool SysResolvePath(const char* path, std::string* out);

// Forces a closed file's contents to the disk, so a file about to be swapped
// in over an older one survives a power cut. Returns false when that fails.
bool SysSyncPath(const char* path);

// Hands what has been written to fp so far to the disk in the background
// (flushing the stream first), so that a later SysSyncPath of the file finds
// most of it written already. Waits for nothing and changes nothing a reader
// sees. Returns false when the stream could not be flushed (a failed
// write); a failure to start the writeback is left to that later sync.
// Any thread that owns fp.
bool SysStartWriteback(FILE* fp);

// Creates path as a new file that only its owner may read and write, open
// for binary writing. Returns nullptr when it cannot be made, also when
// something (a file or a link) already has that name, so a file meant to hold
// secrets is never opened through someone else's link. The caller fcloses it.
FILE* SysCreatePrivateFile(const char* path);

// Gives the complete file at from the name to, unless something (a file, a
// folder or a link) already has that name: then nothing changes and errno is
// EEXIST. Both must be in the same folder. On success from is gone; on
// failure (false, errno set) from is left for the caller to remove. Readers
// see either no file at to or the whole file, never a part of it.
bool SysPlaceNewFile(const char* from, const char* to);

// Creates a folder and any missing parents, mode 0777 before the umask.
// Returns true when the folder itself was made, false when that fails or it
// already exists.
bool SysMakeFolder(const char* path);

// Directory search. SysDirOpen starts listing a folder and returns a handle,
// or nullptr when the folder cannot be listed. SysDirNext copies the next
// entry name (every entry, "." and ".." included, in the order the file system
// gives them) into name, cut to size-1 bytes, and returns false at the end.
// SysDirClose ends the search (nullptr is allowed). One handle, one thread.
// *kind (when given) receives what the listing itself says the entry is,
// without a look at the entry: a link is SYS_ENTRY_LINK whatever it names,
// and a file system that does not say gives SYS_ENTRY_UNKNOWN.
enum SysDirEntryKind {
    SYS_ENTRY_UNKNOWN = 0,
    SYS_ENTRY_FOLDER,   // a folder, not a link to one
    SYS_ENTRY_FILE,     // a plain file, not a link to one
    SYS_ENTRY_LINK,     // a symbolic link
    SYS_ENTRY_OTHER,    // a device, pipe or socket
};
struct SysDirSearch;
SysDirSearch* SysDirOpen(const char* folder);
bool SysDirNext(SysDirSearch* search, char* name, size_t size, SysDirEntryKind* kind = nullptr);
void SysDirClose(SysDirSearch* search);
// SysDirOpen leaves the system's reason in errno when it returns nullptr.
// After SysDirNext returned false: 0 when the listing came to its end, else
// the errno of the read that failed (the entries listed before it stand).
int SysDirError(const SysDirSearch* search);
// What SysFileStat(folder + name) gives for an entry of the folder being
// listed (links followed), found from the open folder: the system looks up
// one name instead of every folder of the path again.
bool SysDirEntryStat(SysDirSearch* search, const char* name, SysFileStatus* st);

// A listing read ahead of its use, so that a folder on a share costs one
// round trip in parallel with others instead of one per entry in turn.
// SysDirReadAll lists the whole folder at once (nullptr, errno set, when it
// cannot be listed; a read that fails part way ends the listing, as
// SysDirNext would) and keeps the folder open. Then any threads may fill in
// the statuses of chosen entries with SysDirAheadStat (each entry by one
// thread), and SysDirAheadDone closes the folder. After that one thread uses
// the handle as any other: SysDirNext gives the same entries in the same
// order, and SysDirEntryStat of the entry just listed answers from memory
// when its status was read ahead (errno as the failed query left it),
// otherwise asks the system. SysDirClose releases it.
SysDirSearch* SysDirReadAll(const char* folder);
size_t SysDirAheadCount(const SysDirSearch* search);
// Entry i's name (and kind, when asked), as SysDirNext gives them.
const char* SysDirAheadName(const SysDirSearch* search, size_t i, SysDirEntryKind* kind = nullptr);
void SysDirAheadStat(SysDirSearch* search, size_t i);
void SysDirAheadDone(SysDirSearch* search);
// errno of the read that ended a listing read ahead early; 0 when it
// reached the end.
int SysDirAheadError(const SysDirSearch* search);

// ---- Threads and locks -----------------------------------------------------

// Kernel id of the calling thread; never 0.
uint32_t SysCurrentThreadId();

// Names the calling thread for debuggers and tools such as top and gdb. The
// system keeps at most 15 bytes; longer names are cut. nullptr or "" does
// nothing.
void SysSetCurrentThreadName(const char* name);

// Starts a detached thread running entry(arg). Returns true and stores the
// thread's handle in *handle; returns false, *handle untouched, when the
// system refuses. A detached thread needs no join; its handle is for
// inspection only.
typedef pthread_t SysThreadHandle;
bool SysStartDetachedThread(SysThreadHandle* handle, void* (*entry)(void*), void* arg);

// A recursive mutual-exclusion lock. Init before first use, Destroy when no
// thread holds it any more. Enter blocks; the holder may enter again and must
// leave as often as it entered.
struct SysRecursiveMutex {
    pthread_mutex_t mutex;
};
void SysMutexInit(SysRecursiveMutex* m);
void SysMutexDestroy(SysRecursiveMutex* m);
void SysMutexEnter(SysRecursiveMutex* m);
void SysMutexLeave(SysRecursiveMutex* m);

// ---- Time ------------------------------------------------------------------

// Converts t (seconds since 1970) to local broken-down time in *out. Returns
// false, *out unspecified, when the time cannot be represented.
bool SysLocalTime(int64_t t, struct tm* out);

// ---- Messages to the user --------------------------------------------------

// Shows text in a modal message box with caption and an OK button, owned by
// no window. Without an installed hook it writes "caption: text" and a line
// feed to standard error (there may be no display). A GUI program installs a
// hook that shows a real box; the hook must be safe to call from the thread
// that triggers the message. Pass nullptr to remove the hook.
typedef void (*SysMessageBoxHook)(const char* text, const char* caption);
void SysSetMessageBoxHook(SysMessageBoxHook hook);
void SysMessageBox(const char* text, const char* caption);
