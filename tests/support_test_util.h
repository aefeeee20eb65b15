// Helpers shared by the support library's tests.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Runs fn with file descriptor 1 sent to a temporary file and returns every
// byte written to standard output meanwhile (NUL bytes included).
inline std::string CaptureStdout(const std::function<void()>& fn) {
    fflush(stdout);
    int saved = dup(1);
    FILE* tmp = tmpfile();
    if (saved < 0 || !tmp) abort();
    dup2(fileno(tmp), 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    fclose(tmp);
    return out;
}

// A fresh empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempFolder {
public:
    TempFolder() {
        char templ[] = "/tmp/support_test_XXXXXX";
        if (!mkdtemp(templ)) abort();
        path_ = templ;
    }
    ~TempFolder() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::string& content) const {
        FILE* f = fopen(File(name).c_str(), "wb");
        if (!f) abort();
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }

private:
    std::string path_;
};

// The names in file's folder that start with file's own name and end in
// ".tmp": temporary files of a writer of that file left behind.
inline std::vector<std::string> TempFilesBeside(const std::string& file) {
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash);
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    std::vector<std::string> found;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > base.size() + 4 && n.compare(0, base.size() + 1, base + ".") == 0 &&
                n.compare(n.size() - 4, 4, ".tmp") == 0)
                found.push_back(n);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The whole content of a file; "<missing>" when it cannot be opened.
inline std::string ReadWholeFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Two writers of one file at once: write(0) and write(1) each run `rounds`
// times, on two threads or in two forked processes, while this thread reads
// path again and again and hands every content it saw to acceptable. Returns
// "" when every write succeeded and every read was acceptable, else what
// went wrong. path must exist before (a replaced file never goes missing).
inline std::string RaceTwoWriters(bool processes, int rounds, const std::function<bool(int)>& write,
                                  const std::string& path,
                                  const std::function<bool(const std::string&)>& acceptable) {
    std::string problem;
    int reads = 0;
    auto readOnce = [&] {
        std::string seen = ReadWholeFile(path);
        ++reads;
        if (problem.empty() && !acceptable(seen))
            problem = "a reader saw " + std::to_string(seen.size()) + " bytes that are no complete version: " +
                      seen.substr(0, 40);
    };
    auto writer = [&](int who) {
        for (int i = 0; i < rounds; ++i)
            if (!write(who)) return false;
        return true;
    };
    if (processes) {
        pid_t pids[2];
        for (int who = 0; who < 2; ++who) {
            pids[who] = fork();
            if (pids[who] < 0) return "fork failed";
            if (pids[who] == 0) _exit(writer(who) ? 0 : 1);
        }
        int running = 2;
        int status[2] = {0, 0};
        bool ended[2] = {false, false};
        while (running > 0) {
            readOnce();
            for (int who = 0; who < 2; ++who)
                if (!ended[who] && waitpid(pids[who], &status[who], WNOHANG) == pids[who]) {
                    ended[who] = true;
                    --running;
                }
        }
        for (int who = 0; who < 2; ++who)
            if (!WIFEXITED(status[who]) || WEXITSTATUS(status[who]) != 0)
                problem += " writer process " + std::to_string(who) + " failed";
    } else {
        std::atomic<int> running{2};
        std::atomic<bool> failed[2] = {{false}, {false}};
        std::thread threads[2];
        for (int who = 0; who < 2; ++who)
            threads[who] = std::thread([&, who] {
                failed[who] = !writer(who);
                --running;
            });
        while (running > 0) readOnce();
        for (auto& t : threads) t.join();
        for (int who = 0; who < 2; ++who)
            if (failed[who]) problem += " writer thread " + std::to_string(who) + " failed";
    }
    readOnce();
    return problem;
}
