// Helpers of the window tests: a private HOME and data folder per test
// process, temporary folders, and small file readers.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ftw.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace guitest {

// A fresh folder under $TMPDIR (or /tmp), removed with its content at the end.
class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/guitest.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) abort();
        path_ = buf.data();
    }
    ~TempDir() {
        nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Points HOME and XDG_DATA_HOME into a new temporary folder, so that the
// programs' per-user data folder is <dir>/data/Lumacast/ and the real user's
// files are never touched. Returns the data folder (with final '/').
inline std::string UsePrivateHome(const TempDir& dir) {
    std::string home = dir / "home";
    std::string data = dir / "data";
    mkdir(home.c_str(), 0700);
    mkdir(data.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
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
