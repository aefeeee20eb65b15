// A network share for tests and benchmarks: a FUSE file system that passes
// every operation through to a backing folder, after a set delay (a share's
// round trip), and that can answer with an error once a number of operations
// have been served or when told to by a signal (a share that goes away, a
// disk that fails its writes).
//
//   testshare BACKING MOUNTPOINT [--delay-us N] [--fail-after N]
//             [--errno EIO|ENOTCONN|ENOSPC|EROFS|EACCES|ESTALE]
//             [--fail-ops all|read|write|meta] [--fail-path SUBSTRING]
//             [--control FILE]
//
// Runs in the foreground with one thread per request in flight, so requests
// made in parallel are delayed in parallel, as on a real share. SIGUSR1 starts
// failing, SIGUSR2 stops it; so does a control file holding "1" or "0", read
// at every operation, for a caller that must know the switch has happened
// when its write returns (a signal arrives some time later). Inode numbers are the backing folder's, so hard
// links and folder loops look as they do on the backing disk, and nothing is
// cached by the kernel: a change made in the backing folder (another machine
// writing to the NAS) is seen at once, without any change notification.
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum OpClass { OP_META = 1, OP_READ = 2, OP_WRITE = 4 };

static char g_backing[PATH_MAX];
static long g_delayUs;
static atomic_long g_failAfter = -1;
static int g_failErrno = EIO;
static int g_failOps = OP_META | OP_READ | OP_WRITE;
static const char* g_failPath;
static atomic_long g_ops;
static atomic_int g_failing;
static int g_controlFd = -1;

static void OnStartFailing(int sig) {
    (void)sig;
    atomic_store(&g_failing, 1);
}

static void OnStopFailing(int sig) {
    (void)sig;
    atomic_store(&g_failing, 0);
    atomic_store(&g_failAfter, -1);
}

// The delay of one round trip, then 0 when the operation goes through or the
// error it fails with.
static int Begin(int opClass, const char* path) {
    if (g_delayUs > 0) {
        struct timespec ts = {g_delayUs / 1000000, (g_delayUs % 1000000) * 1000};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    char control;
    if (g_controlFd >= 0 && pread(g_controlFd, &control, 1, 0) == 1 && (control == '0' || control == '1')) {
        atomic_store(&g_failing, control == '1');
        if (control == '0')
            atomic_store(&g_failAfter, -1);
    }
    long served = atomic_fetch_add(&g_ops, 1) + 1;
    long failAfter = atomic_load(&g_failAfter);
    if (failAfter >= 0 && served > failAfter)
        atomic_store(&g_failing, 1);
    if (!atomic_load(&g_failing) || !(g_failOps & opClass))
        return 0;
    if (g_failPath && (!path || !strstr(path, g_failPath)))
        return 0;
    return -g_failErrno;
}

#define BEGIN(cls, path)                  \
    do {                                  \
        int failed_ = Begin((cls), (path)); \
        if (failed_)                      \
            return failed_;               \
    } while (0)

static void Backing(char* out, const char* path) {
    snprintf(out, PATH_MAX, "%s%s", g_backing, path);
}

static void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    cfg->use_ino = 1;
    cfg->readdir_ino = 1;
    // Nothing cached: every look-up is a round trip, as on a share where
    // other machines change files.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    return NULL;
}

static int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    BEGIN(OP_META, path);
    if (fi)
        return fstat((int)fi->fh, st) == 0 ? 0 : -errno;
    char p[PATH_MAX];
    Backing(p, path);
    return lstat(p, st) == 0 ? 0 : -errno;
}

static int Access(const char* path, int mask) {
    BEGIN(OP_META, path);
    char p[PATH_MAX];
    Backing(p, path);
    return access(p, mask) == 0 ? 0 : -errno;
}

static int ReadLink(const char* path, char* buf, size_t size) {
    BEGIN(OP_META, path);
    char p[PATH_MAX];
    Backing(p, path);
    ssize_t n = readlink(p, buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

static int OpenDir(const char* path, struct fuse_file_info* fi) {
    BEGIN(OP_META, path);
    char p[PATH_MAX];
    Backing(p, path);
    DIR* dir = opendir(p);
    if (!dir)
        return -errno;
    fi->fh = (uint64_t)(uintptr_t)dir;
    return 0;
}

static int ReadDir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                   struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)flags;
    BEGIN(OP_META, path);
    DIR* dir = (DIR*)(uintptr_t)fi->fh;
    rewinddir(dir);
    struct dirent* de;
    while ((de = readdir(dir)) != NULL) {
        struct stat st;
        memset(&st, 0, sizeof(st));
        st.st_ino = de->d_ino;
        st.st_mode = (mode_t)(DTTOIF(de->d_type));
        if (filler(buf, de->d_name, &st, 0, 0))
            break;
    }
    return 0;
}

static int ReleaseDir(const char* path, struct fuse_file_info* fi) {
    (void)path;
    closedir((DIR*)(uintptr_t)fi->fh);
    return 0;
}

static int MkDir(const char* path, mode_t mode) {
    BEGIN(OP_WRITE, path);
    char p[PATH_MAX];
    Backing(p, path);
    return mkdir(p, mode) == 0 ? 0 : -errno;
}

static int Unlink(const char* path) {
    BEGIN(OP_WRITE, path);
    char p[PATH_MAX];
    Backing(p, path);
    return unlink(p) == 0 ? 0 : -errno;
}

static int RmDir(const char* path) {
    BEGIN(OP_WRITE, path);
    char p[PATH_MAX];
    Backing(p, path);
    return rmdir(p) == 0 ? 0 : -errno;
}

static int SymLink(const char* target, const char* path) {
    BEGIN(OP_WRITE, path);
    char p[PATH_MAX];
    Backing(p, path);
    return symlink(target, p) == 0 ? 0 : -errno;
}

static int Rename(const char* from, const char* to, unsigned int flags) {
    BEGIN(OP_WRITE, to);
    if (flags)
        return -EINVAL;
    char a[PATH_MAX], b[PATH_MAX];
    Backing(a, from);
    Backing(b, to);
    return rename(a, b) == 0 ? 0 : -errno;
}

static int Link(const char* from, const char* to) {
    BEGIN(OP_WRITE, to);
    char a[PATH_MAX], b[PATH_MAX];
    Backing(a, from);
    Backing(b, to);
    return link(a, b) == 0 ? 0 : -errno;
}

static int ChMod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    BEGIN(OP_WRITE, path);
    if (fi)
        return fchmod((int)fi->fh, mode) == 0 ? 0 : -errno;
    char p[PATH_MAX];
    Backing(p, path);
    return chmod(p, mode) == 0 ? 0 : -errno;
}

static int ChOwn(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    BEGIN(OP_WRITE, path);
    if (fi)
        return fchown((int)fi->fh, uid, gid) == 0 ? 0 : -errno;
    char p[PATH_MAX];
    Backing(p, path);
    return lchown(p, uid, gid) == 0 ? 0 : -errno;
}

static int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    BEGIN(OP_WRITE, path);
    if (fi)
        return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
    char p[PATH_MAX];
    Backing(p, path);
    return truncate(p, size) == 0 ? 0 : -errno;
}

static int UTimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    BEGIN(OP_WRITE, path);
    if (fi)
        return futimens((int)fi->fh, tv) == 0 ? 0 : -errno;
    char p[PATH_MAX];
    Backing(p, path);
    return utimensat(AT_FDCWD, p, tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    BEGIN(OP_WRITE, path);
    char p[PATH_MAX];
    Backing(p, path);
    int fd = open(p, fi->flags | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int Open(const char* path, struct fuse_file_info* fi) {
    BEGIN((fi->flags & O_ACCMODE) == O_RDONLY ? OP_META : OP_WRITE, path);
    char p[PATH_MAX];
    Backing(p, path);
    int fd = open(p, fi->flags | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int Read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    BEGIN(OP_READ, path);
    ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int Write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    BEGIN(OP_WRITE, path);
    ssize_t n = pwrite((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int StatFs(const char* path, struct statvfs* st) {
    BEGIN(OP_META, path);
    char p[PATH_MAX];
    Backing(p, path);
    return statvfs(p, st) == 0 ? 0 : -errno;
}

static int Flush(const char* path, struct fuse_file_info* fi) {
    (void)path;
    // A close that cannot write back fails here, as on a share.
    int fd = dup((int)fi->fh);
    if (fd < 0)
        return -errno;
    return close(fd) == 0 ? 0 : -errno;
}

static int Release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int FSync(const char* path, int datasync, struct fuse_file_info* fi) {
    BEGIN(OP_WRITE, path);
    int r = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
    return r == 0 ? 0 : -errno;
}

static const struct fuse_operations kOperations = {
    .getattr = GetAttr,
    .readlink = ReadLink,
    .mkdir = MkDir,
    .unlink = Unlink,
    .rmdir = RmDir,
    .symlink = SymLink,
    .rename = Rename,
    .link = Link,
    .chmod = ChMod,
    .chown = ChOwn,
    .truncate = Truncate,
    .open = Open,
    .read = Read,
    .write = Write,
    .statfs = StatFs,
    .flush = Flush,
    .release = Release,
    .fsync = FSync,
    .opendir = OpenDir,
    .readdir = ReadDir,
    .releasedir = ReleaseDir,
    .init = Init,
    .access = Access,
    .create = Create,
    .utimens = UTimens,
};

static int ErrnoByName(const char* name) {
    static const struct {
        const char* name;
        int value;
    } kNames[] = {{"EIO", EIO},       {"ENOTCONN", ENOTCONN}, {"ENOSPC", ENOSPC},
                  {"EROFS", EROFS},   {"EACCES", EACCES},     {"ESTALE", ESTALE}};
    for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i)
        if (strcmp(kNames[i].name, name) == 0)
            return kNames[i].value;
    return 0;
}

static int Usage(void) {
    fprintf(stderr,
            "usage: testshare BACKING MOUNTPOINT [--delay-us N] [--fail-after N]\n"
            "       [--errno EIO|ENOTCONN|ENOSPC|EROFS|EACCES|ESTALE]\n"
            "       [--fail-ops all|read|write|meta] [--fail-path SUBSTRING]\n"
            "       [--control FILE]\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 3)
        return Usage();
    if (!realpath(argv[1], g_backing)) {
        fprintf(stderr, "testshare: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    if (strcmp(g_backing, "/") == 0)
        g_backing[0] = '\0';
    for (int i = 3; i < argc; ++i) {
        const char* opt = argv[i];
        const char* val = i + 1 < argc ? argv[i + 1] : NULL;
        if (!val)
            return Usage();
        ++i;
        if (strcmp(opt, "--delay-us") == 0) {
            g_delayUs = atol(val);
        } else if (strcmp(opt, "--fail-after") == 0) {
            atomic_store(&g_failAfter, atol(val));
        } else if (strcmp(opt, "--errno") == 0) {
            g_failErrno = ErrnoByName(val);
            if (!g_failErrno)
                return Usage();
        } else if (strcmp(opt, "--fail-ops") == 0) {
            if (strcmp(val, "all") == 0)
                g_failOps = OP_META | OP_READ | OP_WRITE;
            else if (strcmp(val, "read") == 0)
                g_failOps = OP_READ;
            else if (strcmp(val, "write") == 0)
                g_failOps = OP_WRITE;
            else if (strcmp(val, "meta") == 0)
                g_failOps = OP_META;
            else
                return Usage();
        } else if (strcmp(opt, "--fail-path") == 0) {
            g_failPath = val;
        } else if (strcmp(opt, "--control") == 0) {
            g_controlFd = open(val, O_RDONLY | O_CLOEXEC);
            if (g_controlFd < 0) {
                fprintf(stderr, "testshare: %s: %s\n", val, strerror(errno));
                return 1;
            }
        } else {
            return Usage();
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnStartFailing;
    sigaction(SIGUSR1, &sa, NULL);
    sa.sa_handler = OnStopFailing;
    sigaction(SIGUSR2, &sa, NULL);

    // Root mounts it for every user (a scan run as another user goes through
    // it too), and the kernel checks access from the backing files' modes.
    char* fuseArgv[] = {argv[0], argv[2], "-f", "-o",
                        getuid() == 0 ? "allow_other,default_permissions,max_threads=64,fsname=testshare,subtype=testshare"
                                      : "default_permissions,max_threads=64,fsname=testshare,subtype=testshare",
                        NULL};
    return fuse_main(5, fuseArgv, &kOperations, NULL);
}
