// Platform layer: file services the scanner engine needs beyond sys.h —
// an advisory lock file, exclusively created temporary files, folder
// identities and in-place rewrites of a file. POSIX on Linux; a Windows
// build replaces this file and sysfile.cpp.
//
// Include as "sysfile.h" (target platform_file).
//
// Threads: any thread may call any function; a SysLockFile is used by one
// thread at a time (its owner serialises access).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

// ---- Advisory lock file ------------------------------------------------------

// An exclusive lock on a lock file, shared with other processes that lock
// the same file. The holder writes a short description of itself into the
// file, so a refused process can say who holds it. The lock ends when the
// holder releases it or its process ends (also by a crash).
struct SysLockFile {
    int fd = -1;
};

enum SysLockResult {
    SYS_LOCK_TAKEN = 0,  // the caller holds the lock now
    SYS_LOCK_BUSY,       // another process holds it (only when not waiting)
    SYS_LOCK_ERROR,      // the lock file cannot be made or locked
};

// Opens (creating when missing, mode 0666 before the umask) and locks path.
// wait: block until the lock is free; otherwise return SYS_LOCK_BUSY at
// once. On SYS_LOCK_TAKEN the file holds "<pid> <holder>\n" and lock->fd
// is open. On SYS_LOCK_BUSY *busyHolder (when given) receives the holder's
// description as "<holder> (process <pid>)", or "" when the file says
// nothing readable. On SYS_LOCK_ERROR *error (when given) receives the
// system's reason. The descriptor is not inherited by programs started later.
SysLockResult SysLockFileTake(const char* path, const char* holder, bool wait, SysLockFile* lock,
                              std::string* busyHolder, std::string* error);

// Empties the file's holder text and releases the lock. Does nothing when
// the lock is not held.
void SysLockFileRelease(SysLockFile* lock);

// The short name of the running program (as the process list shows it).
std::string SysProgramName();

// ---- Temporary files -----------------------------------------------------------

// Creates a new file named stem + a random part + suffix, exclusively (a
// name that exists is never opened; another is tried), with the given mode
// before the umask (0600: readable by this user only), open for reading and
// writing in binary mode. Returns the stream and its name in *path; nullptr
// when no such file can be made, with errno set from the last attempt.
FILE* SysCreateUniqueFile(const std::string& stem, const char* suffix, std::string* path, unsigned mode = 0666);

// ---- Identities ----------------------------------------------------------------

// What a path names, following symbolic links: its device and inode (equal
// for two paths only when they name the same file or folder) and its count
// of hard links.
struct SysFileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t links = 0;
    bool operator==(const SysFileId& o) const { return device == o.device && inode == o.inode; }
};

// Fills *id and returns true when path exists.
bool SysGetFileId(const char* path, SysFileId* id);

// True when the errno value of a failed create means the folder refuses new
// files for this user (no permission, read-only file system) rather than
// being missing or full.
bool SysIsPermissionError(int err);

// ---- Rewriting a file in place ---------------------------------------------------

// Replaces the content of the existing file target with the content of the
// file source, keeping target's identity (its inode, hard links, owner and
// mode). target is locked against another in-place rewrite; its old content
// is first copied to a file beside source (source + ".<random>.old") and the
// disk space for the new content is reserved, so that a full disk fails
// before target is touched; the new bytes are then written over the old
// ones, target cut to length and flushed to the disk. When a step fails
// after target was touched, the old content is written back. Returns false
// when any step fails; *error (when given) receives the reason and says
// whether target kept its old content or, when even writing it back failed,
// which file holds it.
bool SysRewriteInPlace(const char* source, const char* target, std::string* error);

// Flushes the folder holding path to the disk, so that a rename into it
// survives a crash. A file system that cannot sync folders counts as
// success. Returns false (errno set) otherwise.
bool SysSyncFolderOf(const char* path);

// ---- Moving a file aside -----------------------------------------------------------

// Renames from to to unless to exists (then nothing changes). Returns false
// when the rename was not done; errno tells why (EEXIST when to exists).
bool SysRenameNoReplace(const char* from, const char* to);

// True when this user may both read and write the existing file at path.
bool SysCanReadAndWrite(const char* path);
