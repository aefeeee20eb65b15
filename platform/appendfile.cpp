/*
 * Implements the append-only record file with POSIX calls. SysAppendOpen finds or creates the file
 * and keeps only a regular file's descriptor in SysAppendFile::fd. SysAppend, SysAppendSync and
 * SysAppendSize then work on that descriptor, and SysAppendClose puts it back to -1.
 * SysMakePrivateFolder is separate: it builds a folder path one level at a time.
 */
#include "appendfile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Fail(std::string* error, int err)
{
    if (error)
        *error = strerror(err);
    return false;
}

}  // namespace

bool SysAppendOpen(const char* path, SysAppendFile* file, bool* created, std::string* error)
{
    if (created)
        *created = false;
    // Any file still open in *file is released first, so on every failure below file->fd is left
    // at -1.
    SysAppendClose(file);
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL lets only the caller that actually made the file report *created; a caller that
        // loses the race gets EEXIST and opens the existing file instead.
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 && created)
            *created = true;
        else if (fd < 0 && errno == EEXIST)
            fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);  // made meanwhile by another writer
    }
    if (fd < 0)
        return Fail(error, errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return Fail(error, e);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        // A folder reports EISDIR; any other non-regular file, such as a pipe or a device, reports
        // EINVAL.
        return Fail(error, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    file->fd = fd;
    return true;
}

bool SysAppend(SysAppendFile* file, const void* data, size_t size, std::string* error)
{
    if (file->fd < 0)
        return Fail(error, EBADF);
    // Where the record starts, to take back a record written in part.
    off_t start = lseek(file->fd, 0, SEEK_END);
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(file->fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 with bytes still left is treated as a full disk.
            int e = n < 0 ? errno : ENOSPC;
            if (done > 0 && start >= 0 && ftruncate(file->fd, start) != 0) {
                // Nothing more can be done: the next record starts on a
                // line of its own anyway (the reader skips broken lines).
            }
            return Fail(error, e);
        }
        done += (size_t)n;
    }
    return true;
}

bool SysAppendSync(SysAppendFile* file, std::string* error)
{
    if (file->fd < 0)
        return Fail(error, EBADF);
    if (fdatasync(file->fd) != 0)
        return Fail(error, errno);
    return true;
}

int64_t SysAppendSize(SysAppendFile* file)
{
    struct stat st;
    if (file->fd < 0 || fstat(file->fd, &st) != 0)
        return -1;
    return (int64_t)st.st_size;
}

void SysAppendClose(SysAppendFile* file)
{
    if (file->fd >= 0)
        close(file->fd);
    file->fd = -1;
}

bool SysMakePrivateFolder(const char* path)
{
    if (!path || !*path)
        return false;
    std::string partial(path);
    while (partial.size() > 1 && partial.back() == '/')
        partial.pop_back();
    const std::string whole = partial;
    // Starting at index 1 keeps a leading "/" whole. For "/a/b/c" this tries "/a", then "/a/b".
    // Errors such as EEXIST are ignored; the stat below decides the result.
    for (size_t i = 1; i < partial.size(); ++i) {
        if (partial[i] != '/')
            continue;
        partial[i] = '\0';
        mkdir(partial.c_str(), 0777);
        partial[i] = '/';
    }
    mkdir(whole.c_str(), 0700);
    struct stat st;
    return stat(whole.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
