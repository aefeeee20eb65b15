// Watch-mode soak: songsweep-cli --watch through a compressed week. The
// library changes in bursts, "hour" after "hour": songs added, removed and
// renamed, folders made and removed, and once a day more folders made than
// the watch limit allows (a test limit, SONGSWEEP_WATCH_TEST_LIMITS) and then
// removed again. After each hour the benchmark waits until the database
// holds exactly the songs the library holds (a lost change never gets
// there) and samples the watcher's memory (RSS), open descriptors and
// threads.
//
// Figures: per hour the change events made, the catch-up time, RSS, fds and
// threads; then the first hour against the last.
//
// Usage: watch_soak [--events N (default 20000)] [--hours N (default 168)]
//                   [--work DIR] [--cli PATH]
// Not part of the test run: scripts/watch-soak.sh runs it.

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "audio_fixture.h"

#ifndef SONGSWEEP_CLI
#define SONGSWEEP_CLI "songsweep-cli"
#endif

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool ReadWhole(const std::string& path, std::string* out) {
    out->clear();
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp)
        return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out->append(buf, n);
    fclose(fp);
    return true;
}

// The FN attributes of the database (names here are plain ASCII).
std::set<std::string> SongsIn(const std::string& db) {
    std::set<std::string> names;
    std::string text;
    if (!ReadWhole(db, &text))
        return names;
    for (size_t at = text.find(" FN=\""); at != std::string::npos; at = text.find(" FN=\"", at + 1)) {
        const size_t end = text.find('"', at + 5);
        if (end == std::string::npos)
            break;
        names.insert(text.substr(at + 5, end - at - 5));
    }
    return names;
}

long StatusField(pid_t pid, const char* key) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    std::string text;
    if (!ReadWhole(path, &text))
        return -1;
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : atol(text.c_str() + at + strlen(key));
}

int OpenFds(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/fd", (int)pid);
    DIR* d = opendir(path);
    if (!d)
        return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

int RemoveTree(const std::string& path) {
    return nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
}

struct Hour {
    int events;
    double catchUp;
    long rssKb;
    int fds;
    long threads;
};

}  // namespace

int main(int argc, char** argv) {
    int events = 20000, hours = 168;
    std::string workBase = "/tmp", cli = SONGSWEEP_CLI;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--events") && i + 1 < argc)
            events = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--hours") && i + 1 < argc)
            hours = std::max(2, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--work") && i + 1 < argc)
            workBase = argv[++i];
        else if (!strcmp(argv[i], "--cli") && i + 1 < argc)
            cli = argv[++i];
        else {
            fprintf(stderr, "Usage: watch_soak [--events N] [--hours N] [--work DIR] [--cli PATH]\n");
            return 2;
        }
    }
    std::string tmpl = workBase + "/watchsoak.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return 1;
    const std::string work = buf.data(), lib = work + "/lib", data = work + "/data", out = work + "/music.lmd";
    setenv("AUDIO_FIXTURE_CACHE", (work + "/fixtures").c_str(), 1);
    mkdir((work + "/fixtures").c_str(), 0777);
    mkdir(lib.c_str(), 0777);

    // The library: 100 folders of 10 songs, hard links to one encoded file.
    const std::string base = work + "/base.mp3";
    AudioTags tags;
    tags.title = "Soak";
    std::string err;
    if (!MakeAudioFixture(base, AudioFormat::Mp3, tags, 1, &err)) {
        fprintf(stderr, "cannot make the base file: %s\n", err.c_str());
        return 1;
    }
    std::set<std::string> songs;  // file names, unique in the library
    std::vector<std::string> folders;
    std::vector<std::vector<std::string>> inFolder;
    int serial = 0;
    auto addSong = [&](size_t f) {
        const std::string name = "s" + std::to_string(serial++) + ".mp3";
        if (link(base.c_str(), (folders[f] + "/" + name).c_str()) != 0)
            return false;
        songs.insert(name);
        inFolder[f].push_back(name);
        return true;
    };
    auto addFolder = [&](const std::string& name) {
        const std::string path = lib + "/" + name;
        if (mkdir(path.c_str(), 0777) != 0)
            return (size_t)-1;
        folders.push_back(path);
        inFolder.emplace_back();
        return folders.size() - 1;
    };
    for (int f = 0; f < 100; ++f) {
        const size_t at = addFolder("f" + std::to_string(f));
        for (int s = 0; s < 10; ++s)
            addSong(at);
    }
    const int permanentFolders = 100;

    // 140 watches: the library and 39 more folders; a day's peak goes past.
    setenv("SONGSWEEP_WATCH_TEST_LIMITS", "watches=140", 1);
    const std::string log = work + "/watch.log";
    pid_t watcher = fork();
    if (watcher == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(cli.c_str(), cli.c_str(), "--watch", "--settle", "0.2", "--interval", "0.05", "--data-dir",
              data.c_str(), "--folder", lib.c_str(), "--out", out.c_str(), (char*)nullptr);
        _exit(127);
    }
    printf("watch_soak: %d change events over %d hours, library of %zu songs in %zu folders, work %s\n", events,
           hours, songs.size(), folders.size(), work.c_str());
    fflush(stdout);

    std::vector<Hour> figures;
    unsigned seed = 12345;
    auto rnd = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    bool lost = false;
    int made = 0;
    for (int h = 0; h < hours && !lost; ++h) {
        const int target = events * (h + 1) / hours;
        int thisHour = 0;
        const bool peak = h % 24 == 12, trough = h % 24 == 14;
        while (made < target) {
            // A burst: a few changes at once.
            const int burst = 1 + (int)rnd(20);
            for (int b = 0; b < burst && made < target; ++b, ++made, ++thisHour) {
                const unsigned what = rnd(10);
                const size_t f = rnd((unsigned)folders.size());
                if (what < 4 || inFolder[f].empty()) {
                    addSong(f);
                } else if (what < 8) {
                    const size_t k = rnd((unsigned)inFolder[f].size());
                    remove((folders[f] + "/" + inFolder[f][k]).c_str());
                    songs.erase(inFolder[f][k]);
                    inFolder[f].erase(inFolder[f].begin() + (long)k);
                } else {
                    // Renamed: one name goes, another comes.
                    const size_t k = rnd((unsigned)inFolder[f].size());
                    const std::string name = "s" + std::to_string(serial++) + ".mp3";
                    rename((folders[f] + "/" + inFolder[f][k]).c_str(), (folders[f] + "/" + name).c_str());
                    songs.erase(inFolder[f][k]);
                    songs.insert(name);
                    inFolder[f][k] = name;
                }
            }
            // Now and then a folder comes or goes (beyond the first 100).
            if (rnd(8) == 0) {
                const size_t at = addFolder("h" + std::to_string(h) + "x" + std::to_string(made));
                if (at != (size_t)-1)
                    addSong(at);
                ++made;
                ++thisHour;
            }
            if (rnd(8) == 0 && (int)folders.size() > permanentFolders + 1) {
                const size_t f = permanentFolders + rnd((unsigned)(folders.size() - permanentFolders));
                for (const std::string& n : inFolder[f])
                    songs.erase(n);
                RemoveTree(folders[f]);
                folders.erase(folders.begin() + (long)f);
                inFolder.erase(inFolder.begin() + (long)f);
                ++made;
                ++thisHour;
            }
            usleep(20000);
        }
        // Once a day: past the watch limit, and two hours later freed again.
        if (peak) {
            for (int k = 0; k < 60; ++k) {
                const size_t at = addFolder("peak" + std::to_string(h) + "_" + std::to_string(k));
                if (at != (size_t)-1)
                    addSong(at);
            }
        }
        if (trough) {
            for (size_t f = folders.size(); f-- > (size_t)permanentFolders;) {
                if (folders[f].find("/peak") == std::string::npos)
                    continue;
                for (const std::string& n : inFolder[f])
                    songs.erase(n);
                RemoveTree(folders[f]);
                folders.erase(folders.begin() + (long)f);
                inFolder.erase(inFolder.begin() + (long)f);
            }
        }
        const double t0 = Now();
        double caught = -1;
        while (Now() - t0 < 120) {
            if (SongsIn(out) == songs) {
                caught = Now() - t0;
                break;
            }
            usleep(20000);
        }
        if (caught < 0) {
            fprintf(stderr, "hour %d: the database never caught up with the library (see %s)\n", h, log.c_str());
            lost = true;
            break;
        }
        Hour fig{thisHour, caught, StatusField(watcher, "VmRSS:"), OpenFds(watcher), StatusField(watcher, "Threads:")};
        figures.push_back(fig);
        printf("hour %3d: %4d events, caught up in %.2f s, RSS %ld kB, %d fds, %ld threads, %zu songs, %zu folders\n",
               h, fig.events, fig.catchUp, fig.rssKb, fig.fds, fig.threads, songs.size(), folders.size());
        fflush(stdout);
    }
    kill(watcher, SIGTERM);
    int ws = 0;
    waitpid(watcher, &ws, 0);
    int status = lost ? 1 : 0;
    if (figures.size() >= 2) {
        // Hour 0 holds the first scan's warm-up; the second is the first of the run.
        const Hour& first = figures[1];
        const Hour& last = figures.back();
        printf("first hour vs last hour: RSS %ld -> %ld kB (%+ld), fds %d -> %d, threads %ld -> %ld, catch-up "
               "%.2f -> %.2f s; no lost change: %s\n",
               first.rssKb, last.rssKb, last.rssKb - first.rssKb, first.fds, last.fds, first.threads, last.threads,
               first.catchUp, last.catchUp, lost ? "no" : "yes");
    }
    printf("watcher ended with status %d\n", WIFEXITED(ws) ? WEXITSTATUS(ws) : -1);
    if (lost)
        fprintf(stderr, "kept %s for a look\n", work.c_str());
    else
        RemoveTree(work);
    return status;
}
