#include "sysfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <random>

namespace {

// The holder text of a lock file as "<holder> (process <pid>)"; "" when the
// file holds nothing of that shape.
std::string ReadHolder(int fd) {
    char buf[256];
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0)
        return "";
    buf[n] = '\0';
    char* end = strchr(buf, '\n');
    if (end)
        *end = '\0';
    char* space = strchr(buf, ' ');
    if (!space || space == buf)
        return "";
    *space = '\0';
    for (const char* p = buf; *p; ++p)
        if (*p < '0' || *p > '9')
            return "";
    // The name comes from another process: keep only printable text.
    std::string name;
    for (const char* p = space + 1; *p && name.size() < 64; ++p)
        if ((unsigned char)*p >= 0x20 && (unsigned char)*p != 0x7F)
            name += *p;
    if (name.empty())
        return "";
    return name + " (process " + buf + ")";
}

}  // namespace

SysLockResult SysLockFileTake(const char* path, const char* holder, bool wait, SysLockFile* lock,
                              std::string* busyHolder, std::string* error) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // A lock file made by another user may be read-only for this one; the
    // lock works on it all the same, only the holder text stays unwritten.
    if (fd < 0 && errno == EACCES)
        fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = strerror(errno);
        return SYS_LOCK_ERROR;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            if (busyHolder)
                *busyHolder = ReadHolder(fd);
            close(fd);
            return SYS_LOCK_BUSY;
        }
        if (error)
            *error = strerror(err);
        close(fd);
        return SYS_LOCK_ERROR;
    }
    // The text is only a hint for a refused process; the lock does not
    // depend on it, so a failed write is not an error.
    char text[128];
    int len = snprintf(text, sizeof(text), "%ld %s\n", (long)getpid(), holder ? holder : "");
    if (ftruncate(fd, 0) == 0 && len > 0)
        (void)!pwrite(fd, text, (size_t)len < sizeof(text) ? (size_t)len : sizeof(text) - 1, 0);
    lock->fd = fd;
    return SYS_LOCK_TAKEN;
}

void SysLockFileRelease(SysLockFile* lock) {
    if (lock->fd < 0)
        return;
    // Emptied while still held: once released, the next holder's text may
    // already be there.
    (void)!ftruncate(lock->fd, 0);
    flock(lock->fd, LOCK_UN);
    close(lock->fd);
    lock->fd = -1;
}

std::string SysProgramName() {
    char buf[64] = {0};
    FILE* fp = fopen("/proc/self/comm", "r");
    if (fp) {
        if (!fgets(buf, sizeof(buf), fp))
            buf[0] = '\0';
        fclose(fp);
    }
    std::string name(buf);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return name.empty() ? "unknown program" : name;
}

FILE* SysCreateUniqueFile(const std::string& stem, const char* suffix, std::string* path, unsigned mode) {
    static std::atomic<unsigned> counter{0};
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::minstd_rand rng(device() ^ ((unsigned)getpid() << 16) ^ counter.fetch_add(1));
    int err = EEXIST;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem;
        for (int i = 0; i < 8; ++i)
            name += digits[rng() % (sizeof(digits) - 1)];
        name += suffix ? suffix : "";
        int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, (mode_t)mode);
        if (fd >= 0) {
            FILE* fp = fdopen(fd, "w+b");
            if (!fp) {
                err = errno;
                close(fd);
                unlink(name.c_str());
                errno = err;
                return nullptr;
            }
            *path = name;
            return fp;
        }
        err = errno;
        if (err != EEXIST)
            break;
    }
    errno = err;
    return nullptr;
}

bool SysGetFileId(const char* path, SysFileId* id) {
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return false;
    id->device = (uint64_t)st.st_dev;
    id->inode = (uint64_t)st.st_ino;
    id->links = (uint64_t)st.st_nlink;
    return true;
}

bool SysIsPermissionError(int err) {
    return err == EACCES || err == EPERM || err == EROFS;
}

namespace {

// Copies the bytes of in from offset 0 to out from offset 0 (the rest of out
// is left as it is). Returns 1 on success, -1 when reading in failed and -2
// when writing out failed; errno tells why.
int CopyFrom(int in, int out) {
    char buf[65536];
    off_t pos = 0;
    for (;;) {
        ssize_t n = pread(in, buf, sizeof(buf), pos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 1;
        size_t done = 0;
        while (done < (size_t)n) {
            ssize_t w = pwrite(out, buf + done, (size_t)n - done, pos + (off_t)done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                if (w == 0)
                    errno = EIO;
                return -2;
            }
            done += (size_t)w;
        }
        pos += n;
    }
}

// Makes sure the disk holds blocks for size bytes of fd, so that rewriting
// them cannot run out of space half way. Returns false (errno ENOSPC or the
// system's reason) when it cannot; fd's content and length are unchanged.
bool ReserveSpace(int fd, off_t size, off_t oldSize) {
    if (size <= 0)
        return true;
    int rc;
    do {
        rc = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
        return false;
    // A file system without reservations: at least the growth must be free.
    struct statvfs vfs;
    if (fstatvfs(fd, &vfs) != 0 || size <= oldSize)
        return true;
    if ((unsigned long long)vfs.f_bavail * vfs.f_frsize < (unsigned long long)(size - oldSize)) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

}  // namespace

bool SysRewriteInPlace(const char* source, const char* target, std::string* error) {
    std::string why;
    auto fail = [&](const char* step) {
        why = std::string(step) + ": " + strerror(errno);
        if (error)
            *error = why;
        return false;
    };
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail("cannot read the new content");
    int out = open(target, O_RDWR | O_CLOEXEC);
    if (out < 0) {
        int err = errno;
        close(in);
        errno = err;
        return fail("cannot open the file");
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closeIn{in};
    struct stat inSt, outSt;
    // Two writers rewriting one file at once would interleave their bytes.
    int rc;
    do {
        rc = flock(out, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || fstat(in, &inSt) != 0 || fstat(out, &outSt) != 0) {
        int err = errno;
        close(out);
        errno = err;
        return fail("cannot lock the file");
    }

    // The old content goes to a copy of its own first: should the rewrite
    // fail half way (a failing disk), the file gets it back. A disk too
    // full for the copy fails here, before the file was touched.
    std::string backupPath;
    FILE* backup = SysCreateUniqueFile(std::string(source) + ".", ".old", &backupPath, 0600);
    if (!backup) {
        int err = errno;
        close(out);
        errno = err;
        return fail("cannot keep a copy of the old content");
    }
    const int bfd = fileno(backup);
    if (CopyFrom(out, bfd) != 1 || fsync(bfd) != 0) {
        int err = errno;
        fclose(backup);
        unlink(backupPath.c_str());
        close(out);
        errno = err;
        return fail("cannot keep a copy of the old content");
    }
    if (!ReserveSpace(out, inSt.st_size, outSt.st_size)) {
        int err = errno;
        fclose(backup);
        unlink(backupPath.c_str());
        close(out);
        errno = err;
        return fail("no room for the new content");
    }

    // Written over the old bytes and cut to length afterwards: emptying the
    // file first would give its blocks away before the new ones are safe.
    const char* step = nullptr;
    int copied = CopyFrom(in, out);
    if (copied == -1)
        step = "cannot read the new content";
    else if (copied == -2)
        step = "cannot write the file";
    else if (ftruncate(out, inSt.st_size) != 0)
        step = "cannot set the file's length";
    else if (fsync(out) != 0)
        step = "cannot flush the file";
    if (!step) {
        fclose(backup);
        unlink(backupPath.c_str());
        if (close(out) != 0)
            return fail("cannot close the file");
        return true;
    }
    int err = errno;
    why = std::string(step) + ": " + strerror(err);
    // Put the old content back; only when that fails too is the copy kept
    // (and named), so nothing of the old file is lost.
    bool restored = CopyFrom(bfd, out) == 1 && ftruncate(out, outSt.st_size) == 0 && fsync(out) == 0;
    restored = close(out) == 0 && restored;
    fclose(backup);
    if (restored) {
        unlink(backupPath.c_str());
        why += "; the file keeps its old content";
    } else {
        why += "; the old content is kept in " + backupPath;
    }
    if (error)
        *error = why;
    errno = err;
    return false;
}

bool SysSyncFolderOf(const char* path) {
    if (!path)
        return false;
    const char* slash = strrchr(path, '/');
    std::string folder = !slash ? "." : slash == path ? "/" : std::string(path, (size_t)(slash - path));
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    // Some file systems cannot sync a folder at all; that is no failure of
    // this save.
    if (rc != 0 && (err == EINVAL || err == EROFS || err == ENOTSUP))
        return true;
    errno = err;
    return rc == 0;
}

bool SysRenameNoReplace(const char* from, const char* to) {
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;
}

bool SysCanReadAndWrite(const char* path) {
    return path && access(path, R_OK | W_OK) == 0;
}
