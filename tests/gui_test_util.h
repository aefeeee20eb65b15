// Helpers of the window tests: a private HOME and data folder per test
// process, temporary folders, and small file readers.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support_test_util.h"

namespace guitest {

// A fresh folder, removed with its content at the end; dir / "name" is a
// path inside it.
class TempDir : public TempFolder {
public:
    TempDir() = default;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& rel) const { return File(rel); }
};

// Points HOME and the XDG folders of this process into dir. The toolkits
// read these once, so a test process calls it first thing in main and keeps
// dir until it ends; the real user's files are never touched.
inline void UsePrivateHome(const TempDir& dir) {
    const char* names[][2] = {{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
                              {"XDG_DATA_HOME", "share"}};
    for (auto& n : names) {
        std::string path = dir / n[1];
        mkdir(path.c_str(), 0700);
        setenv(n[0], path.c_str(), 1);
    }
}

// Gives the scanners a fresh per-user data folder inside dir (the engine
// looks the folder up each time it starts). Returns the folder the programs
// use, <dir>/data/Lumacast/, with its final '/'.
inline std::string UsePrivateDataFolder(const TempDir& dir) {
    std::string data = dir / "data";
    mkdir(data.c_str(), 0700);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    return data + "/Lumacast/";
}

inline bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool HasDisplay() {
    const char* d = getenv("DISPLAY");
    return d && *d;
}

// Starts GTK on the display, retrying briefly: a busy X server now and then
// refuses a connection while other test processes connect. False when the
// display stays unreachable (a failure, not a reason to skip). Choosers then
// keep no recent-files list, which would otherwise be written into whichever
// data folder a test had set.
inline bool OpenDisplay() {
    for (int i = 0; i < 10; ++i) {
        if (gtk_init_check(nullptr, nullptr)) {
            g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
            return true;
        }
        usleep(200 * 1000);
    }
    return false;
}

// Polls cond through step (which should serve the GUI) until it holds or
// seconds pass. Returns the final value of cond.
inline bool WaitFor(const std::function<bool()>& cond, const std::function<void()>& step, double seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        step();
        usleep(2000);
    }
    return true;
}

}  // namespace guitest
