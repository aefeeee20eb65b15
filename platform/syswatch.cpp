// Linux implementation of stop signals and folder watches.
#include "syswatch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

// The name of the sysctl that Limit reads from /proc/sys/fs/inotify/max_user_watches; each dot of
// the name stands for a slash of that path.
const char* const kSysWatchLimitSetting = "fs.inotify.max_user_watches";

// ---- Stop signals ----------------------------------------------------------------

namespace {

// Read end for SysStopSignalFd, write end for the handler. Both stay -1 until the first
// SysCatchStopSignals, and the pipe is never closed.
int stopPipe[2] = {-1, -1};
std::atomic<bool> stopped{false};
// Set before the handlers are installed, so the handler never sees a hook from a later call half
// written.
void (*stopHook)() = nullptr;

// Raises the flag first, then runs the hook, then wakes any poll on the pipe. A waiter that wakes
// can therefore already rely on SysStopSignalled.
void OnStopSignal(int) {
    // write may change errno, and the interrupted code may be about to read its own errno.
    const int saved = errno;
    stopped.store(true);
    if (stopHook)
        stopHook();
    // Non-blocking: a full pipe is already readable.
    if (stopPipe[1] >= 0) {
        char c = 1;
        // On a full pipe this fails with EAGAIN; the pipe is then already readable, so the result
        // does not matter.
        ssize_t ignored = write(stopPipe[1], &c, 1);
        (void)ignored;
    }
    errno = saved;
}

}  // namespace

bool SysCatchStopSignals(void (*hook)()) {
    // Only the first call makes the pipe. Later calls keep it and only replace the hook.
    // O_NONBLOCK keeps the handler from blocking on a full pipe.
    if (stopPipe[0] < 0 && pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    stopHook = hook;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking wait returns at once
    // SIGTERM is installed first; when SIGINT then fails, false comes back with SIGTERM already
    // caught.
    return sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGINT, &sa, nullptr) == 0;
}

bool SysStopSignalled() {
    return stopped.load();
}

int SysStopSignalFd() {
    return stopPipe[0];
}

// ---- Folder watches ---------------------------------------------------------------

namespace {

// Changes a scanner cares about. Reads (IN_ACCESS, IN_OPEN,
// IN_CLOSE_NOWRITE) are left out: the scan's own reads would wake it.
const uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                            IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                            IN_EXCL_UNLINK;

// Finds key anywhere in text and converts the digits after it, stopping at the comma. For
// "watches=3,queue=10" with "queue=" it gives 10. A null text or a missing key gives 0, meaning no
// limit.
int EnvLimit(const char* text, const char* key) {
    const char* at = text ? strstr(text, key) : nullptr;
    return at ? atoi(at + strlen(key)) : 0;
}

// Maps inotify bits one by one; for example, IN_MOVED_TO|IN_ISDIR becomes
// SYS_WATCH_MOVED_TO|SYS_WATCH_FOLDER.
uint32_t Translate(uint32_t mask) {
    uint32_t f = 0;
    if (mask & IN_ISDIR)
        f |= SYS_WATCH_FOLDER;
    if (mask & IN_CREATE)
        f |= SYS_WATCH_CREATED;
    if (mask & IN_DELETE)
        f |= SYS_WATCH_DELETED;
    if (mask & IN_MOVED_FROM)
        f |= SYS_WATCH_MOVED_FROM;
    if (mask & IN_MOVED_TO)
        f |= SYS_WATCH_MOVED_TO;
    if (mask & IN_MODIFY)
        f |= SYS_WATCH_WRITTEN;
    if (mask & IN_CLOSE_WRITE)
        f |= SYS_WATCH_CLOSED;
    if (mask & IN_ATTRIB)
        f |= SYS_WATCH_ATTRIBUTES;
    // The folder itself went away: only IN_IGNORED ends the watch for good,
    // but a folder moved elsewhere no longer belongs where it was watched.
    if (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))
        f |= SYS_WATCH_GONE;
    if (mask & IN_Q_OVERFLOW)
        f |= SYS_WATCH_OVERFLOW;
    return f;
}

}  // namespace

SysFolderWatch::~SysFolderWatch() {
    if (fd_ >= 0)
        close(fd_);
}

bool SysFolderWatch::Open(std::string* error) {
    // Non-blocking so that Read can drain the queue until EAGAIN without waiting.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        if (error)
            *error = strerror(errno);
        return false;
    }
    const char* limits = getenv("SONGSWEEP_WATCH_TEST_LIMITS");
    testWatchLimit_ = EnvLimit(limits, "watches=");
    testQueueLimit_ = EnvLimit(limits, "queue=");
    return true;
}

bool SysFolderWatch::Reset(std::string* error) {
    // The new set is made before the old one is closed, so a refusal leaves the old set and its
    // watches working.
    const int fresh = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fresh < 0) {
        if (error)
            *error = strerror(errno);
        return false;
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = fresh;
    // Ids of the new set start over, so the test count of live watches must too; the test limits
    // themselves stay.
    testLive_.clear();
    return true;
}

int SysFolderWatch::Add(const std::string& folder, SysWatchAddError* why, std::string* error) {
    int wd = inotify_add_watch(fd_, folder.c_str(), kWatchMask);
    // Taken right away, because the test-limit code below may replace errno.
    int err = errno;
    // The kernel returns the same id for a folder that is already watched, so only new ids count.
    // At the limit the watch just made is removed and ENOSPC is faked, as the kernel's own limit
    // reports it.
    if (wd >= 0 && testWatchLimit_ > 0 && !testLive_.count(wd)) {
        if ((int)testLive_.size() >= testWatchLimit_) {
            inotify_rm_watch(fd_, wd);
            wd = -1;
            err = ENOSPC;
        } else {
            testLive_.insert(wd);
        }
    }
    if (wd >= 0)
        return wd;
    if (why)
        *why = err == ENOSPC ? SYS_WATCH_ADD_LIMIT
               : (err == ENOENT || err == ENOTDIR) ? SYS_WATCH_ADD_GONE
                                                  : SYS_WATCH_ADD_OTHER;
    if (error)
        *error = strerror(err);
    return -1;
}

// Read on each call; -1 when the file is missing or holds no number.
int SysFolderWatch::Limit() const {
    if (testWatchLimit_ > 0)
        return testWatchLimit_;
    FILE* fp = fopen("/proc/sys/fs/inotify/max_user_watches", "r");
    int limit = -1;
    if (fp) {
        if (fscanf(fp, "%d", &limit) != 1)
            limit = -1;
        fclose(fp);
    }
    return limit;
}

void SysFolderWatch::Remove(int watch) {
    // The id stays in testLive_ until its IN_IGNORED event passes through Read.
    inotify_rm_watch(fd_, watch);
}

bool SysFolderWatch::Read(std::vector<SysWatchEvent>* events) {
    // Room for at least 16 events of the largest size, name included.
    alignas(struct inotify_event) char buf[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
    const size_t first = events->size();
    bool lost = false;
    for (;;) {
        ssize_t n = read(fd_, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return false;
        }
        if (n == 0)
            break;
        for (char* p = buf; p < buf + n;) {
            const struct inotify_event* ev = reinterpret_cast<const struct inotify_event*>(p);
            // Moves past the header and its len name bytes before any filtering, so a dropped
            // event is still skipped correctly.
            p += sizeof(struct inotify_event) + ev->len;
            // Done even for events the test queue limit drops, so the live count stays right.
            if (ev->mask & IN_IGNORED)
                testLive_.erase(ev->wd);
            // Counts only the events this call appended. With a limit of 2 and 5 waiting, the
            // first 2 are kept, the other 3 are dropped, and one overflow event follows.
            if (testQueueLimit_ > 0 && events->size() - first >= (size_t)testQueueLimit_) {
                lost = true;
                continue;
            }
            SysWatchEvent out;
            out.watch = ev->wd;
            out.flags = Translate(ev->mask);
            if (ev->len > 0)
                out.name = ev->name;  // NUL-padded
            events->push_back(std::move(out));
        }
    }
    if (lost) {
        // watch keeps its default -1, as the header promises for overflows.
        SysWatchEvent overflow;
        overflow.flags = SYS_WATCH_OVERFLOW;
        events->push_back(overflow);
    }
    return true;
}

std::string SysFileStamp(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::string();
    char text[160];
    // Fields joined by colons, as in "2049:131:512:10.000000005:12.000000000". Any change of
    // device, inode, size or either time changes the text.
    snprintf(text, sizeof(text), "%llu:%llu:%lld:%lld.%09ld:%lld.%09ld", (unsigned long long)st.st_dev,
             (unsigned long long)st.st_ino, (long long)st.st_size, (long long)st.st_mtim.tv_sec,
             st.st_mtim.tv_nsec, (long long)st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    return text;
}

bool SysIsSymbolicLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// ---- File systems and the mount table --------------------------------------------

namespace {

// Mount point texts escape space, tab, line feed and backslash as \ooo.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs all three digits present. A first digit of 0 to 3 keeps the value within one byte:
        // "\040" gives 0*64+4*8+0 = 32, a space.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
            out += (char)((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Each line of /proc/self/mountinfo: the mount point (field 5) and the type
// (the first field after " - ").
bool ReadMountInfo(int fd, std::vector<std::pair<std::string, std::string>>* mounts) {
    mounts->clear();
    // The mount table's descriptor is read again on each change, so every read starts from the
    // beginning.
    if (lseek(fd, 0, SEEK_SET) < 0)
        return false;
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text.append(buf, (size_t)n);
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        std::vector<std::string> fields;
        size_t f = 0;
        while (f < line.size()) {
            size_t sp = line.find(' ', f);
            if (sp == std::string::npos)
                sp = line.size();
            fields.push_back(line.substr(f, sp - f));
            f = sp + 1;
        }
        // The count of optional fields varies, so the type is found after the "-" separator. Lines
        // lacking a mount point or a type are skipped.
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end())
            continue;
        mounts->emplace_back(Unescape(fields[4]), *(dash + 1));
    }
    return true;
}

// A statfs magic number paired with the name reported when the mount table gives none.
struct RemoteType {
    unsigned long magic;
    const char* name;
};
// File systems whose content other machines change.
const RemoteType kRemoteTypes[] = {
    {0x6969, "nfs"},          {0x517B, "smb"},      {0xFF534D42, "cifs"}, {0xFE534D42, "smb2"},
    {0x65735546, "fuse"},     {0x01021997, "9p"},   {0x00C36400, "ceph"}, {0x5346414F, "afs"},
    {0x6B414653, "afs"},      {0x73757245, "coda"}, {0x564C, "ncp"},      {0x7461636F, "ocfs2"},
    {0x01161970, "gfs2"},     {0x0BD00BD0, "lustre"}, {0x47504653, "gpfs"}, {0x13661366, "orangefs"},
};

}  // namespace

bool SysFolderFileSystem(const std::string& folder, std::string* type, bool* remote) {
    struct statfs fs;
    if (statfs(folder.c_str(), &fs) != 0)
        return false;
    *remote = false;
    type->clear();
    for (const RemoteType& r : kRemoteTypes) {
        // Only the magic number decides remote; the name found here may be replaced below.
        if ((unsigned long)fs.f_type == r.magic) {
            *remote = true;
            *type = r.name;
        }
    }
    // The mount table names the type better ("fuse.sshfs", "nfs4"): the
    // mount whose point is the longest one above the folder.
    char* real = realpath(folder.c_str(), nullptr);
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    std::vector<std::pair<std::string, std::string>> mounts;
    if (real && fd >= 0 && ReadMountInfo(fd, &mounts)) {
        const std::string path = real;
        size_t best = 0;
        for (const auto& m : mounts) {
            const std::string& p = m.first;
            // A '/' must follow the prefix, so "/mnt/a" is not above "/mnt/ab". For "/home/u" with
            // mounts "/" and "/home", "/home" wins. With >= the later of two lines on one point
            // wins.
            const bool above = p == "/" || path == p || (path.compare(0, p.size(), p) == 0 && path[p.size()] == '/');
            if (above && p.size() >= best) {
                best = p.size();
                *type = m.second;
            }
        }
    }
    if (fd >= 0)
        close(fd);
    free(real);
    // Neither a known magic number nor a mount line gave a name.
    if (type->empty())
        *type = "unknown";
    return true;
}

SysMountTable::~SysMountTable() {
    if (fd_ >= 0)
        close(fd_);
}

bool SysMountTable::Open() {
    // Kept open: poll on this descriptor reports table changes, and Read rewinds it.
    fd_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

bool SysMountTable::Read(std::vector<std::string>* points) {
    std::vector<std::pair<std::string, std::string>> mounts;
    points->clear();
    if (fd_ < 0 || !ReadMountInfo(fd_, &mounts))
        return false;
    for (const auto& m : mounts)
        points->push_back(m.first);
    std::sort(points->begin(), points->end());
    // One point may carry several mounts, stacked on each other, so it would appear more than
    // once.
    points->erase(std::unique(points->begin(), points->end()), points->end());
    return true;
}

uint32_t SysWaitReadable(const int* fds, int count, int timeoutMs, uint32_t changeMask) {
    struct pollfd p[8];
    int used = 0;
    int index[8];
    // At most 8 descriptors are watched. index maps each poll slot back to its input position. For
    // fds {-1, 5, 7}, the slots hold 5 and 7 with index {1, 2}, and a readable 7 returns 4.
    for (int i = 0; i < count && used < 8; ++i) {
        if (fds[i] < 0)
            continue;
        p[used].fd = fds[i];
        // The mount table is always readable; a change shows as an error
        // with priority data.
        p[used].events = (changeMask >> i) & 1 ? POLLPRI : POLLIN;
        p[used].revents = 0;
        index[used++] = i;
    }
    // A timeout, a poll error and an interruption, such as a stop signal, all return 0.
    if (poll(p, used, timeoutMs) <= 0)
        return 0;
    uint32_t ready = 0;
    for (int i = 0; i < used; ++i) {
        const bool change = (changeMask >> index[i]) & 1;
        // A changed mount table shows as POLLPRI or POLLERR; other descriptors count on data,
        // hang-up or error.
        if (p[i].revents & (change ? (POLLPRI | POLLERR) : (POLLIN | POLLHUP | POLLERR)))
            ready |= 1u << index[i];
    }
    return ready;
}
