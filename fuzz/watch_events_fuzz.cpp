// Drives watch mode's decision maker (MusicWatch) through any sequence of
// folder events, real changes in a small folder tree (whose events the real
// folder watch then reports), ticks and clock steps, with any settle time,
// interval, write hold and watch limit. The events it is handed directly
// carry any watch id and flags, and names the kernel could give (no "/",
// no NUL, not "." or "..").
// Besides crashes and sanitizer reports it stops on:
//  - more watches than folders were ever made, or a folder tree that holds
//    more than a megabyte;
//  - a rescan due now while the time to the next answer is not 0;
//  - a rescan's folders or trees that are not below a music folder or do
//    not end in the separator;
//  - lost events (an overflow) that do not make a rescan due once the
//    settle time and the write hold have passed without events.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ftw.h>

#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "musicwatch.h"
#include "syswatch.h"

namespace {

char g_dir[64];

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

void RemoveBelow(const std::string& path) {
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void RemoveAll() {
    RemoveBelow(g_dir);
}

void Quiet(const char*) {}

// The tree's places, below the fuzzer's folder: folders and files that the
// changes make, remove and move about. "m" and "n" may be music folders,
// and so may "m/a", one inside the other.
const char* const kFolders[] = {"m", "m/a", "m/a/b", "m/d", "m/d/e", "n", "n/f", "m/.hidden", "o"};
const char* const kFiles[] = {"m/s.mp3",     "m/a/t.flac",  "m/a/b/u.ogg", "m/d/cover.jpg",
                              "n/v.mp3",     "m/d/e/w.m4a", "o/x.mp3",     "m/a/.y.mp3"};
const char* const kRoots[] = {"m", "n", "m/a", "gone"};
const char* const kNames[] = {"a", "b", "d", "e", "f", "s.mp3", "t.flac", "u.ogg", "x.MP3", "cover.jpg",
                              ".hidden", "new", "new.wav", ""};

template <size_t N>
const char* Pick(FuzzedDataProvider& in, const char* const (&list)[N]) {
    return list[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

std::string At(const char* rel) {
    return std::string(g_dir) + "/" + rel;
}

std::string EventName(FuzzedDataProvider& in) {
    if (in.ConsumeBool())
        return Pick(in, kNames);
    std::string name = in.ConsumeRandomLengthString(64);
    for (char& c : name)
        if (c == '/' || c == '\0')
            c = '_';
    if (name == "." || name == "..")
        name += "_";
    return name;
}

// Makes one real change in the tree; returns whether a folder was made.
bool RealChange(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0:
            return mkdir(At(Pick(in, kFolders)).c_str(), 0755) == 0;
        case 1:
            rmdir(At(Pick(in, kFolders)).c_str());
            break;
        case 2: {
            const int fd = open(At(Pick(in, kFiles)).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                const std::string bytes = in.ConsumeRandomLengthString(16);
                if (write(fd, bytes.data(), bytes.size()) < 0) {
                }
                close(fd);
            }
            break;
        }
        case 3:
            unlink(At(Pick(in, kFiles)).c_str());
            break;
        case 4: {
            const bool folders = in.ConsumeBool();
            const std::string from = At(folders ? Pick(in, kFolders) : Pick(in, kFiles));
            const std::string to = At(in.ConsumeBool() ? Pick(in, kFolders) : Pick(in, kFiles));
            rename(from.c_str(), to.c_str());
            break;
        }
        case 5:
            // A link to a folder: the scan follows it.
            symlink(At(Pick(in, kFolders)).c_str(), At(Pick(in, kFiles)).c_str());
            break;
        case 6:
            chmod(At(Pick(in, kFolders)).c_str(), in.ConsumeBool() ? 0755 : 0700);
            break;
    }
    return false;
}

bool Below(const std::string& path, const std::vector<std::string>& roots) {
    for (const std::string& r : roots)
        if (path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/')
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    strcpy(g_dir, "/dev/shm/watch_events_fuzz_XXXXXX");
    if (!mkdtemp(g_dir)) {
        strcpy(g_dir, "/tmp/watch_events_fuzz_XXXXXX");
        if (!mkdtemp(g_dir))
            abort();
    }
    atexit(RemoveAll);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // A fresh tree: the music folder with two folders below it.
    RemoveBelow(At("m"));
    RemoveBelow(At("n"));
    RemoveBelow(At("o"));
    size_t foldersMade = 0;
    for (const char* f : {"m", "m/a", "m/d"})
        if (mkdir(At(f).c_str(), 0755) == 0)
            ++foldersMade;
    if (foldersMade != 3)
        abort();

    const int64_t settle = in.ConsumeIntegralInRange<int64_t>(0, 10000);
    const int64_t interval = in.ConsumeIntegralInRange<int64_t>(1000, 600000);
    const int64_t hold = in.ConsumeIntegralInRange<int64_t>(1, 60000);
    const int watchLimit = in.ConsumeIntegralInRange<int>(0, 12);
    std::string limits = "hold=" + std::to_string(hold);
    if (watchLimit > 0)
        limits += ",watches=" + std::to_string(watchLimit);
    setenv("SONGSWEEP_WATCH_TEST_LIMITS", limits.c_str(), 1);

    SysFolderWatch sys;
    std::string error;
    if (!sys.Open(&error)) {
        fprintf(stderr, "cannot watch: %s\n", error.c_str());
        abort();
    }
    MusicWatch watch(&sys, settle, interval, Quiet);
    if (in.ConsumeBool())
        watch.SetPollInterval(in.ConsumeIntegralInRange<int64_t>(1000, 300000));
    std::vector<std::string> roots;
    const int rootCount = in.ConsumeIntegralInRange<int>(1, 2);
    for (int i = 0; i < rootCount; ++i)
        roots.push_back(At(Pick(in, kRoots)) + (in.ConsumeBool() ? "/" : ""));
    std::vector<std::string> rootPaths;
    for (std::string r : roots) {
        while (r.size() > 1 && r.back() == '/')
            r.pop_back();
        rootPaths.push_back(r);
    }
    int64_t now = in.ConsumeIntegralInRange<int64_t>(0, 1000000);
    watch.SetRoots(roots, now);
    // Set when lost events were handed in and no rescan took them since.
    bool lost = false;

    auto check = [&]() {
        if (watch.WatchCount() > foldersMade + 1) {
            fprintf(stderr, "%zu watches, %zu folders made\n", watch.WatchCount(), foldersMade);
            abort();
        }
        if (watch.MemoryBytes() > (1u << 20))
            abort();
        if (watch.ScanDue(now) && watch.MsUntilNext(now) != 0) {
            fprintf(stderr, "due now, next answer in %lld ms\n", (long long)watch.MsUntilNext(now));
            abort();
        }
        if (watch.MsUntilNext(now) < -1)
            abort();
    };
    auto take = [&]() {
        MusicWatch::Changes changes;
        watch.TakeTrigger(&changes);
        lost = false;
        for (const std::vector<std::string>* list : {&changes.folders, &changes.trees})
            for (const std::string& p : *list)
                if (p.empty() || p.back() != '/' || !Below(p, rootPaths)) {
                    fprintf(stderr, "a rescan of %s, not below a music folder\n", p.c_str());
                    abort();
                }
    };

    for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0: {  // events as a watch may report them
                std::vector<SysWatchEvent> events(in.ConsumeIntegralInRange<size_t>(1, 4));
                for (SysWatchEvent& ev : events) {
                    ev.watch = in.ConsumeIntegralInRange<int>(-1, 16);
                    ev.flags = in.ConsumeIntegral<uint32_t>() & 0x3FF;
                    if (ev.flags & SYS_WATCH_OVERFLOW) {
                        ev.watch = -1;
                        lost = true;
                    }
                    ev.name = in.ConsumeBool() ? std::string() : EventName(in);
                }
                watch.OnEvents(events, now);
                break;
            }
            case 1: {  // real changes, then what the watch saw of them
                const int changes = in.ConsumeIntegralInRange<int>(1, 4);
                for (int i = 0; i < changes; ++i)
                    if (RealChange(in))
                        ++foldersMade;
                std::vector<SysWatchEvent> events;
                if (!sys.Read(&events))
                    abort();
                for (const SysWatchEvent& ev : events)
                    if (ev.flags & SYS_WATCH_OVERFLOW)
                        lost = true;
                watch.OnEvents(events, now);
                break;
            }
            case 2:
                watch.OnTick(now);
                break;
            case 3:
                now += in.ConsumeIntegralInRange<int64_t>(0, 200000);
                break;
            case 4:
                if (watch.ScanDue(now))
                    take();
                break;
            case 5:
                take();
                break;
        }
        check();
    }
    // Left alone past the settle time and the write hold, lost events make
    // a rescan due.
    if (lost) {
        // (No tick: a tick's own finds, such as a music folder back, are
        // changes of that moment and wait for the settle time again.)
        now += settle + hold + 1;
        if (!watch.ScanDue(now)) {
            fprintf(stderr, "events were lost, but no rescan is due (next answer in %lld ms; settle %lld, hold %lld)\n",
                    (long long)watch.MsUntilNext(now), (long long)settle, (long long)hold);
            abort();
        }
    }
    return 0;
}
