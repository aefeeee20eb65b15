// Helpers shared by the scanner engine's tests: temporary folders, a log
// sink that keeps the lines, file helpers, and a strict XML reader (expat)
// for the music database.
#pragma once

#include <dirent.h>
#include <expat.h>
#include <stdarg.h>
#include <stdio.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ftw.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scanner.h"

// A fresh folder under $TMPDIR (or /tmp), removed with its content at the end.
class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/scantest.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            abort();
        path_ = buf.data();
    }
    ~TempDir() {
        nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path + "/" + rel
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Keeps every ScanLog line (formatted) for inspection.
struct LogCapture {
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void Sink(const char* fmt, ...) __attribute__((format(printf, 1, 2))) {
        char buf[4096];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().push_back(line);
    }
    static std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<std::string> out;
        out.swap(Lines());
        return out;
    }
    static bool Contains(const std::vector<std::string>& lines, const std::string& part) {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// The job's result line: the last line before the problem report that
// follows it ("<n> files had problems: see <report>" and the first
// problems), or the last line when there is none.
inline std::string ResultLine(const std::vector<std::string>& lines) {
    for (size_t i = lines.size(); i-- > 1;)
        if (lines[i].find(" had problems: see ") != std::string::npos)
            return lines[i - 1];
    return lines.empty() ? std::string() : lines.back();
}

inline bool MakeDir(const std::string& path) {
    return mkdir(path.c_str(), 0777) == 0;
}

inline bool WriteFile(const std::string& path, const std::string& bytes) {
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    return fclose(fp) == 0 && ok;
}

inline bool ReadFile(const std::string& path, std::string* out) {
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp)
        return false;
    out->clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out->append(buf, n);
    fclose(fp);
    return true;
}

// The names in a folder, sorted, without "." and "..".
inline std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The names in a folder that end in ".tmp": temporary files left behind.
inline std::vector<std::string> TempFilesIn(const std::string& path) {
    std::vector<std::string> temps;
    for (const std::string& n : ListFolder(path))
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0)
            temps.push_back(n);
    return temps;
}

inline bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// One element of the music database as a strict XML parser sees it.
struct XmlElement {
    std::string name;
    int depth = 0;
    std::map<std::string, std::string> attrs;
};

// Parses text with expat. Returns true when it is well-formed XML; fills
// elements in document order and *error with expat's message otherwise.
inline bool ParseXml(const std::string& text, std::vector<XmlElement>* elements, std::string* error = nullptr) {
    struct State {
        std::vector<XmlElement>* out;
        int depth = 0;
    } state{elements};
    elements->clear();
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &state);
    XML_SetElementHandler(
        p,
        [](void* ud, const XML_Char* name, const XML_Char** atts) {
            auto* s = static_cast<State*>(ud);
            XmlElement e;
            e.name = name;
            e.depth = s->depth++;
            for (int i = 0; atts[i]; i += 2)
                e.attrs[atts[i]] = atts[i + 1];
            s->out->push_back(e);
        },
        [](void* ud, const XML_Char*) { static_cast<State*>(ud)->depth--; });
    bool ok = XML_Parse(p, text.data(), (int)text.size(), 1) == XML_STATUS_OK;
    if (!ok && error)
        *error = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
                 std::to_string(XML_GetCurrentLineNumber(p));
    XML_ParserFree(p);
    return ok;
}

// The "Song" elements of a parsed database, keyed by FN.
inline std::map<std::string, XmlElement> SongsByName(const std::vector<XmlElement>& elements) {
    std::map<std::string, XmlElement> songs;
    for (const auto& e : elements)
        if (e.name == "Song")
            songs[e.attrs.at("FN")] = e;
    return songs;
}

// Reads the music database file at path with the strict parser: fills
// *songs (the "Song" elements keyed by FN) and, when given, *elements (every
// element in document order). False when the file cannot be read or is not
// well-formed; *error (when given) then says why.
inline bool ReadMusicDb(const std::string& path, std::map<std::string, XmlElement>* songs,
                        std::vector<XmlElement>* elements = nullptr, std::string* error = nullptr) {
    songs->clear();
    std::string xml;
    if (!ReadFile(path, &xml)) {
        if (error)
            *error = "cannot read " + path;
        return false;
    }
    std::vector<XmlElement> all;
    if (!ParseXml(xml, &all, error))
        return false;
    *songs = SongsByName(all);
    if (elements)
        elements->swap(all);
    return true;
}

// ---- Programs started by a test ---------------------------------------------

// The user a test runs a program as when it needs one that file permissions
// apply to (root passes every permission check).
constexpr uid_t kUnprivilegedId = 65534;

inline bool RunningAsRoot() {
    return geteuid() == 0;
}

// Hands path to the unprivileged user when the test runs as root (so that a
// program started with unprivileged=true may write it); nothing otherwise.
inline bool GiveToUnprivileged(const std::string& path) {
    return !RunningAsRoot() || chown(path.c_str(), kUnprivilegedId, kUnprivilegedId) == 0;
}

struct ProgramOptions {
    std::string cwd;                // "" = the test's own working folder
    bool unprivileged = false;      // as root: run as the unprivileged user
    long long fileSizeLimit = 0;    // > 0: no file may grow past it (writes fail)
    bool inputPipe = false;         // standard input is a pipe (CloseInput ends it)
};

// One program run by a test, its standard output and error going to files.
// Waits are bounded; a program still running at the end is killed.
class ChildProgram {
public:
    ChildProgram() = default;
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    ~ChildProgram() {
        CloseInput();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool Start(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath,
               const ProgramOptions& opts = ProgramOptions()) {
        outPath_ = outPath;
        errPath_ = errPath;
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int pipeFds[2] = {-1, -1};
        // Close-on-exec, so later programs do not keep the pipe open.
        if (opts.inputPipe && pipe2(pipeFds, O_CLOEXEC) != 0)
            return false;
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            // Only plain system calls from here to exec.
            int in = opts.inputPipe ? pipeFds[0] : open("/dev/null", O_RDONLY);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(126);
            if (opts.inputPipe)
                close(pipeFds[1]);
            if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
                _exit(126);
            if (opts.fileSizeLimit > 0) {
                struct rlimit lim;
                getrlimit(RLIMIT_FSIZE, &lim);
                lim.rlim_cur = (rlim_t)opts.fileSizeLimit;
                signal(SIGXFSZ, SIG_IGN);
                if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
                    _exit(126);
            }
            if (opts.unprivileged && geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0))
                _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (opts.inputPipe) {
            close(pipeFds[0]);
            input_ = pipeFds[1];
        }
        return true;
    }

    // Ends the program's standard input (when it is a pipe).
    void CloseInput() {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
    }

    bool Running() {
        if (pid_ <= 0)
            return false;
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == 0)
            return true;
        pid_ = -1;
        status_ = r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }

    // Waits for the end (at most seconds, then kills it). The exit status,
    // or -1 when it did not exit by itself.
    int Wait(int seconds = 120) {
        for (int i = 0; i < seconds * 100 && Running(); ++i)
            usleep(10000);
        if (Running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            status_ = -1;
        }
        return status_;
    }

    // Waits (at most seconds) until the standard output holds text.
    bool WaitForOutput(const std::string& text, int seconds = 60) {
        for (int i = 0; i < seconds * 100; ++i) {
            if (Out().find(text) != std::string::npos)
                return true;
            if (!Running())
                return Out().find(text) != std::string::npos;
            usleep(10000);
        }
        return false;
    }

    std::string Out() const { return Slurp(outPath_); }
    std::string Err() const { return Slurp(errPath_); }
    pid_t pid() const { return pid_; }

private:
    static std::string Slurp(const std::string& path) {
        std::string text;
        ReadFile(path, &text);
        return text;
    }
    pid_t pid_ = -1;
    int status_ = -1;
    int input_ = -1;
    std::string outPath_, errPath_;
};

// What a program run to its end left: its exit status (-1 when it did not
// start) and what it printed.
struct RunResult {
    int status = -1;
    std::string out, err;
};

// Runs args (the program first) to its end, its output in outPath/errPath.
inline RunResult RunToEnd(const std::vector<std::string>& args, const std::string& outPath,
                          const std::string& errPath, const ProgramOptions& opts = ProgramOptions()) {
    ChildProgram p;
    RunResult r;
    if (!p.Start(args, outPath, errPath, opts))
        return r;
    r.status = p.Wait();
    r.out = p.Out();
    r.err = p.Err();
    return r;
}

// Points HOME and XDG_DATA_HOME at dir, so that neither the engine nor a
// program started from the test can reach the real user's data folder.
inline void UseHomeFolder(const std::string& dir) {
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
}

// Points the engine at a private data folder and remembers its lines. Also
// points the user's folders at it (UseHomeFolder).
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        UseHomeFolder(tmp.path());
        data = tmp / "data";
        MakeDir(data);
        ASSERT_TRUE(InitScannerCore(LogCapture::Sink, nullptr, SCAN_VARIANT_SONGSWEEP2, data.c_str()));
        LogCapture::Take();
    }
    void TearDown() override {
        CloseCache();
        LogCapture::Take();
    }
    void SetFolders(const std::string& a, const std::string& b = "", const std::string& c = "") {
        ScanSettingsLock lock;
        snprintf(g_ScanSettings.MusicFolder[0], SCAN_MAX_PATH, "%s", a.c_str());
        snprintf(g_ScanSettings.MusicFolder[1], SCAN_MAX_PATH, "%s", b.c_str());
        snprintf(g_ScanSettings.MusicFolder[2], SCAN_MAX_PATH, "%s", c.c_str());
    }
    // Runs one job on the calling thread and returns its log lines.
    std::vector<std::string> Scan() {
        RunScanJob();
        return LogCapture::Take();
    }

    TempDir tmp;
    std::string data;
};
