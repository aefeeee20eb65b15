// Helpers for tests that stop songsweep-cli at a chosen moment: a library
// large enough that writing its database takes a while, and catching the
// program while it writes (frozen with SIGSTOP the moment its temporary file
// appears, so a stop signal lands in the middle of the write).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include "scanner_test_util.h"

// Makes count empty music files (the tag reader reads nothing from them, so
// a scan is quick) in folder, spread over sub-folders of 500.
inline bool MakeEmptySongs(const std::string& folder, int count) {
    if (!FileExists(folder) && !MakeDir(folder))
        return false;
    for (int i = 0; i < count; ++i) {
        const std::string sub = folder + "/part" + std::to_string(i / 500);
        if (i % 500 == 0 && !MakeDir(sub))
            return false;
        if (!WriteFile(sub + "/empty" + std::to_string(i) + ".flac", ""))
            return false;
    }
    return true;
}

// Watches folder for a new "*.scanner.tmp" file; Catch freezes pid (SIGSTOP)
// as soon as one appears and returns its name while the program is frozen
// and the file is still there, "" when the program ended or a minute passed
// or the write was over before the freeze (the program is then let go).
class WriteCatcher {
public:
    explicit WriteCatcher(const std::string& folder) : folder_(folder) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
    }
    ~WriteCatcher() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    std::string Catch(ChildProgram* p) {
        for (int i = 0; i < 6000 && p->Running(); ++i) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 10) <= 0)
                continue;
            alignas(struct inotify_event) char buf[4096];
            ssize_t n = read(fd_, buf, sizeof(buf));
            for (char* at = buf; n > 0 && at < buf + n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(at);
                at += sizeof(*ev) + ev->len;
                const std::string name = ev->len ? ev->name : "";
                const std::string tail = ".scanner.tmp";
                if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
                    continue;
                kill(p->pid(), SIGSTOP);
                if (FileExists(folder_ + "/" + name))
                    return name;
                kill(p->pid(), SIGCONT);
                return "";
            }
        }
        return "";
    }

private:
    std::string folder_;
    int fd_ = -1;
};
