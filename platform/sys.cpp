// POSIX implementation of the support library's platform layer.
#include "sys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

namespace {

// Copies src into buf like strlcpy; false when it does not fit whole.
bool CopyWhole(char* buf, size_t size, const char* src) {
    // Unlike CopyCut this refuses to cut: the terminator must fit too, so with size 5 "abcd" (n=4)
    // is copied but "abcde" (n=5) fails, and buf is left untouched on failure.
    size_t n = strlen(src);
    if (size == 0 || n >= size) return false;
    memcpy(buf, src, n + 1);
    return true;
}

// An empty variable counts as unset, so callers fall back to their next source instead of using
// "".
const char* NonEmptyEnv(const char* name) {
    const char* v = getenv(name);
    return (v && *v) ? v : nullptr;
}

// Truncates to size-1 bytes and always terminates; with size 4, "abcdef" becomes "abc". A size of
// 0 writes nothing at all.
void CopyCut(char* buf, size_t size, const char* src) {
    if (size == 0) return;
    size_t n = strlen(src);
    if (n >= size) n = size - 1;
    memcpy(buf, src, n);
    buf[n] = '\0';
}

// Atomic so that SysSetMessageBoxHook and SysMessageBox may run on different threads without a
// lock.
std::atomic<SysMessageBoxHook> g_messageBoxHook{nullptr};

}  // namespace

// XDG_DATA_HOME is copied as given and wins over HOME; only when it is unset or empty does the
// folder become HOME followed by "/.local/share".
bool SysGetAppDataFolder(char* buf, size_t size) {
    if (const char* xdg = NonEmptyEnv("XDG_DATA_HOME")) {
        CopyCut(buf, size, xdg);
        return true;
    }
    if (const char* home = NonEmptyEnv("HOME")) {
        char tmp[4096];
        snprintf(tmp, sizeof tmp, "%s/.local/share", home);
        CopyCut(buf, size, tmp);
        return true;
    }
    return false;
}

bool SysGetUserProfileFolder(char* buf, size_t size) {
    const char* home = NonEmptyEnv("HOME");
    if (!home) return false;
    CopyCut(buf, size, home);
    return true;
}

bool SysGetProgramPath(char* buf, size_t size) {
    if (size == 0) return false;
    buf[0] = '\0';
    char tmp[4096];
    // readlink does not terminate its result, so one byte is held back for the terminator written
    // below; n <= 0 covers both failure and an empty answer.
    ssize_t n = readlink("/proc/self/exe", tmp, sizeof tmp - 1);
    if (n <= 0) return false;
    tmp[n] = '\0';
    // A cut program path would name a different file, so a buffer too small gives false and an
    // empty buf instead.
    if (!CopyWhole(buf, size, tmp)) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

namespace {

void CopyStatus(const struct stat& s, SysFileStatus* st) {
    st->size = static_cast<int64_t>(s.st_size);
    st->mtime = static_cast<int64_t>(s.st_mtime);
    st->isFolder = S_ISDIR(s.st_mode);
    st->isRegular = S_ISREG(s.st_mode);
    st->device = static_cast<uint64_t>(s.st_dev);
    st->inode = static_cast<uint64_t>(s.st_ino);
}

}  // namespace

bool SysFileStat(const char* path, SysFileStatus* st) {
    if (!path) return false;
    struct stat s;
    if (stat(path, &s) != 0) return false;
    // st may be nullptr for a bare existence check; stat follows symbolic links.
    if (st) CopyStatus(s, st);
    return true;
}

bool SysResolvePath(const char* path, std::string* out) {
    // realpath with a nullptr buffer allocates the result itself, which is why it is freed after
    // the copy.
    char* resolved = path ? realpath(path, nullptr) : nullptr;
    if (!resolved) return false;
    *out = resolved;
    free(resolved);
    return true;
}

bool SysSyncPath(const char* path) {
    if (!path) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool SysStartWriteback(FILE* fp) {
    // The stream is flushed first so stdio's buffered bytes reach the kernel; sync_file_range's
    // own result is ignored, leaving any failure to the later sync.
    if (!fp || fflush(fp) != 0) return false;
    // Offset 0, length 0: the whole file; pages already on their way are
    // left alone.
    sync_file_range(fileno(fp), 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
}

FILE* SysCreatePrivateFile(const char* path) {
    if (!path) return nullptr;
    // O_EXCL with O_CREAT fails when the name exists, even as a symbolic link, which is not
    // followed; O_CLOEXEC keeps the descriptor out of started programs.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "wb");
    // When fdopen fails, the descriptor is closed here so it is not leaked.
    if (!fp) close(fd);
    return fp;
}

bool SysPlaceNewFile(const char* from, const char* to) {
    if (!from || !to) {
        errno = EINVAL;
        return false;
    }
    // A hard link is made only when the name is free, and it appears whole.
    if (link(from, to) == 0) {
        // Once the link exists the file has both names; dropping from leaves it only under to.
        unlink(from);
        return true;
    }
    // A taken name fails with EEXIST and is returned as is; only these errnos, which mean the file
    // system offers no hard links, lead to the rename below.
    if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS && errno != EMLINK) return false;
    // File systems without hard links (FAT, some network shares): the
    // rename that refuses to replace, where the file system offers it.
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;
}

bool SysMakeFolder(const char* path) {
    if (!path || !*path) return false;
    // A new account may lack the data folder's parents (~/.local/share), which
    // the desktop only makes on demand; make them on the way down.
    std::string partial(path);
    // The loop starts at 1 to skip the root slash and cuts the path at each later '/' to make that
    // prefix, ignoring failures such as an existing folder. For "/a/b/c" it makes "/a" and "/a/b",
    // then the final mkdir makes "/a/b/c".
    for (size_t i = 1; i < partial.size(); ++i) {
        if (partial[i] != '/') continue;
        partial[i] = '\0';
        mkdir(partial.c_str(), 0777);
        partial[i] = '/';
    }
    return mkdir(path, 0777) == 0;
}

namespace {

// d_type comes from the listing itself; a file system that does not fill it gives DT_UNKNOWN.
SysDirEntryKind KindOf(unsigned char type) {
    switch (type) {
    case DT_DIR: return SYS_ENTRY_FOLDER;
    case DT_REG: return SYS_ENTRY_FILE;
    case DT_LNK: return SYS_ENTRY_LINK;
    case DT_UNKNOWN: return SYS_ENTRY_UNKNOWN;
    default: return SYS_ENTRY_OTHER;
    }
}

// One entry of a listing read ahead.
struct AheadEntry {
    std::string name;
    SysDirEntryKind kind;
    bool statted;   // status read ahead (st or statError holds it)
    int statError;  // errno of a failed query, 0 when it succeeded
    SysFileStatus st;
};

}  // namespace

// One handle serves both modes: a plain listing reads dir as it goes, while a read-ahead listing
// serves entries from memory, and dir stays non-null only until SysDirAheadDone.
struct SysDirSearch {
    DIR* dir = nullptr;
    int error = 0;  // errno of a failed read, 0 while none failed
    // A listing read ahead: the entries, the next one SysDirNext gives, and
    // the folder's path for the statuses not read ahead once dir is closed.
    bool ahead = false;
    std::string folder;
    std::vector<AheadEntry> entries;
    size_t next = 0;
};

SysDirSearch* SysDirOpen(const char* folder) {
    if (!folder || !*folder) return nullptr;
    DIR* d = opendir(folder);
    if (!d) return nullptr;
    SysDirSearch* s = new (std::nothrow) SysDirSearch;
    if (!s) {
        closedir(d);
        return nullptr;
    }
    s->dir = d;
    s->error = 0;
    return s;
}

bool SysDirNext(SysDirSearch* search, char* name, size_t size, SysDirEntryKind* kind) {
    if (!search) return false;
    if (search->ahead) {
        if (search->next >= search->entries.size()) return false;
        const AheadEntry& e = search->entries[search->next++];
        CopyCut(name, size, e.name.c_str());
        if (kind) *kind = e.kind;
        return true;
    }
    // readdir returns nullptr both at the end and on an error, so errno is cleared first and only
    // a changed errno records a failure.
    errno = 0;
    struct dirent* e = readdir(search->dir);
    if (!e) {
        if (errno != 0) search->error = errno;
        return false;
    }
    CopyCut(name, size, e->d_name);
    if (kind) *kind = KindOf(e->d_type);
    return true;
}

bool SysDirEntryStat(SysDirSearch* search, const char* name, SysFileStatus* st) {
    if (!search || !name || !*name) return false;
    // Only the entry SysDirNext gave last (next-1) is answered from memory, and only when its name
    // matches and its status was read ahead.
    if (search->ahead && search->next > 0) {
        const AheadEntry& e = search->entries[search->next - 1];
        if (e.statted && e.name == name) {
            if (e.statError != 0) {
                errno = e.statError;
                return false;
            }
            if (st) *st = e.st;
            return true;
        }
    }
    struct stat s;
    // While the folder is open the name is looked up relative to it; after it is closed the stored
    // folder, which ends in '/', is joined with the name. Both follow links.
    if (search->dir) {
        if (fstatat(dirfd(search->dir), name, &s, 0) != 0) return false;
    } else {
        if (stat((search->folder + name).c_str(), &s) != 0) return false;
    }
    if (st) CopyStatus(s, st);
    return true;
}

int SysDirError(const SysDirSearch* search) {
    return search ? search->error : 0;
}

void SysDirClose(SysDirSearch* search) {
    if (!search) return;
    if (search->dir) closedir(search->dir);
    delete search;
}

SysDirSearch* SysDirReadAll(const char* folder) {
    SysDirSearch* s = SysDirOpen(folder);
    if (!s) return nullptr;
    s->ahead = true;
    s->folder = folder;
    // SysDirOpen already refused an empty folder, so back() has a character to read.
    if (s->folder.back() != '/') s->folder += '/';
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(s->dir);
        if (!e) {
            // errno is 0 when the listing reached its end, giving SysDirAheadError 0.
            s->error = errno;
            break;
        }
        s->entries.push_back(AheadEntry{e->d_name, KindOf(e->d_type), false, 0, SysFileStatus()});
    }
    return s;
}

size_t SysDirAheadCount(const SysDirSearch* search) {
    return search ? search->entries.size() : 0;
}

const char* SysDirAheadName(const SysDirSearch* search, size_t i, SysDirEntryKind* kind) {
    if (!search || i >= search->entries.size()) return "";
    if (kind) *kind = search->entries[i].kind;
    return search->entries[i].name.c_str();
}

// Each call writes only entry i and only reads dir, so threads working on different entries share
// no written data; once the folder is closed this does nothing.
void SysDirAheadStat(SysDirSearch* search, size_t i) {
    if (!search || !search->dir || i >= search->entries.size()) return;
    AheadEntry& e = search->entries[i];
    struct stat s;
    if (fstatat(dirfd(search->dir), e.name.c_str(), &s, 0) == 0) {
        CopyStatus(s, &e.st);
        e.statError = 0;
    } else {
        // A failure that left errno at 0 would read as success, so EIO is stored instead.
        e.statError = errno ? errno : EIO;
    }
    e.statted = true;
}

// Only the folder is closed; the entries and next, still 0, stay, so SysDirNext then starts at the
// first entry.
void SysDirAheadDone(SysDirSearch* search) {
    if (!search || !search->dir) return;
    closedir(search->dir);
    search->dir = nullptr;
}

int SysDirAheadError(const SysDirSearch* search) {
    return search ? search->error : 0;
}

namespace {
// Every lock asks for its holder's id, so the id is kept per thread instead
// of costing a system call each time. A forked child starts with the
// parent's copy; it forgets it at the fork.
thread_local uint32_t t_threadId = 0;
void ForgetThreadId() { t_threadId = 0; }
}  // namespace

// 0 marks "not cached yet", since a kernel thread id is never 0. The static initialisation
// registers the fork handler once per process, and the handler makes a child's thread ask the
// kernel again.
uint32_t SysCurrentThreadId() {
    if (t_threadId == 0) {
        static const int registered = pthread_atfork(nullptr, nullptr, ForgetThreadId);
        (void)registered;
        t_threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return t_threadId;
}

void SysSetCurrentThreadName(const char* name) {
    if (!name || !*name) return;
    // 16 bytes holds the 15 characters the system keeps plus the terminator; a longer name would
    // be refused rather than cut.
    char cut[16];
    CopyCut(cut, sizeof cut, name);
    pthread_setname_np(pthread_self(), cut);
}

bool SysStartDetachedThread(SysThreadHandle* handle, void* (*entry)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    *handle = t;
    return true;
}

// The recursive type lets the holding thread lock again; the results of these pthread calls are
// not checked.
void SysMutexInit(SysRecursiveMutex* m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void SysMutexDestroy(SysRecursiveMutex* m) {
    pthread_mutex_destroy(&m->mutex);
}

void SysMutexEnter(SysRecursiveMutex* m) {
    pthread_mutex_lock(&m->mutex);
}

void SysMutexLeave(SysRecursiveMutex* m) {
    pthread_mutex_unlock(&m->mutex);
}

bool SysLocalTime(int64_t t, struct tm* out) {
    time_t tt = static_cast<time_t>(t);
    // Where time_t is narrower than 64 bits, a t outside its range changes on the round trip and
    // is refused.
    if (static_cast<int64_t>(tt) != t) return false;
    return localtime_r(&tt, out) != nullptr;
}

void SysSetMessageBoxHook(SysMessageBoxHook hook) {
    g_messageBoxHook.store(hook);
}

void SysMessageBox(const char* text, const char* caption) {
    // Null text or caption become "", so neither the hook nor fprintf ever receives nullptr; with
    // a hook installed, nothing is written to standard error.
    if (!text) text = "";
    if (!caption) caption = "";
    if (SysMessageBoxHook hook = g_messageBoxHook.load()) {
        hook(text, caption);
        return;
    }
    fprintf(stderr, "%s: %s\n", caption, text);
    fflush(stderr);
}
