#include "sysfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <random>

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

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

bool SysRewriteInPlace(const char* source, const char* target, std::string* error) {
    auto fail = [error](const char* step) {
        if (error)
            *error = std::string(step) + ": " + strerror(errno);
        return false;
    };
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail("cannot read the new content");
    int out = open(target, O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        int err = errno;
        close(in);
        errno = err;
        return fail("cannot open the file");
    }
    bool ok = true;
    const char* step = "";
    // Two writers rewriting one file at once would interleave their bytes.
    if (flock(out, LOCK_EX) != 0) {
        ok = false;
        step = "cannot lock the file";
    } else if (ftruncate(out, 0) != 0) {
        ok = false;
        step = "cannot empty the file";
    }
    char buf[65536];
    while (ok) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            step = "cannot read the new content";
            break;
        }
        if (n == 0)
            break;
        if (!WriteAll(out, buf, (size_t)n)) {
            ok = false;
            step = "cannot write the file";
        }
    }
    if (ok && fsync(out) != 0) {
        ok = false;
        step = "cannot flush the file";
    }
    int err = errno;
    close(in);
    if (close(out) != 0 && ok) {
        err = errno;
        ok = false;
        step = "cannot close the file";
    }
    if (!ok) {
        errno = err;
        return fail(step);
    }
    return true;
}

bool SysRenameNoReplace(const char* from, const char* to) {
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;
}

bool SysCanReadAndWrite(const char* path) {
    return path && access(path, R_OK | W_OK) == 0;
}
