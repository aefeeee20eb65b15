// Test harness for the remote-control tests: runs the real bot simulator as a
// child process on a free loopback port, feeds it script commands, collects
// its packet log, makes throw-away folders and certificates, and captures
// the session's log sink.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace studiotest {

using Clock = std::chrono::steady_clock;

inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

inline bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// ---- Log sink capture --------------------------------------------------------

inline std::mutex& SinkMutex()
{
    static std::mutex m;
    return m;
}
inline std::vector<std::string>& SinkLines()
{
    static std::vector<std::string> lines;
    return lines;
}
inline void CaptureSink(const char* format, ...)
{
    char buf[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(SinkMutex());
    SinkLines().push_back(buf);
}
inline std::vector<std::string> TakeSink()
{
    std::lock_guard<std::mutex> hold(SinkMutex());
    std::vector<std::string> out;
    out.swap(SinkLines());
    return out;
}

// ---- Folders and certificates -------------------------------------------------

inline std::string MakeTempDir()
{
    char pattern[] = "/tmp/studio-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? dir : "";
}

inline void RemoveTree(const std::string& path)
{
    DIR* d = opendir(path.c_str());
    if (d) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string child = path + "/" + name;
            struct stat st;
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(child);
            else
                unlink(child.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

inline bool WriteFile(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

inline std::string ReadFile(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Makes a self-signed certificate with its key in dir: cert only in
// <name>.crt, key only in <name>.key, both in <name>.pem.
inline bool MakeCertificate(const std::string& dir, const std::string& name)
{
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + dir +
                      "/" + name + ".key' -out '" + dir + "/" + name +
                      ".crt' -subj /CN=localhost -days 2 >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0)
        return false;
    std::string crt = ReadFile(dir + "/" + name + ".crt");
    std::string key = ReadFile(dir + "/" + name + ".key");
    // As the README's recipe makes it: a key file for its user only.
    const std::string pem = dir + "/" + name + ".pem";
    return !crt.empty() && !key.empty() && WriteFile(pem, crt + key) && chmod(pem.c_str(), 0600) == 0;
}

// SHA-256 fingerprint of a certificate file as the openssl tool prints it
// (95 characters, "AB:CD:..."), or "" when the tool gives none.
inline std::string ToolFingerprint(const std::string& crt)
{
    std::string cmd = "openssl x509 -in '" + crt + "' -noout -fingerprint -sha256";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    char line[256] = {};
    bool got = fgets(line, sizeof(line), p) != nullptr;
    pclose(p);
    const char* eq = got ? strchr(line, '=') : nullptr;
    return eq ? std::string(eq + 1, 95) : "";
}

// A test that runs inside a fresh folder of its own, entered at the start
// (the session looks for "client.pem" in the working folder) and removed
// with everything in it at the end.
class InScratchFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        old_dir_ = cwd;
        dir_ = MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        if (!old_dir_.empty() && chdir(old_dir_.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << old_dir_;
        if (!dir_.empty())
            RemoveTree(dir_);
    }

    std::string old_dir_, dir_;
};

// ---- The simulator as a child process -------------------------------------------

class SimProcess {
public:
    SimProcess() = default;
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() { Stop(); }

    // Starts the simulator; unless the caller gives them, adds a free port,
    // no automatic traffic and a time limit so a lost child ends by itself.
    // Returns false when it did not report listening within 10 s.
    bool Start(std::vector<std::string> args, bool add_defaults = true)
    {
        if (add_defaults) {
            auto has = [&](const char* opt) {
                for (const std::string& a : args)
                    if (a == opt)
                        return true;
                return false;
            };
            if (!has("--port"))
                args.insert(args.end(), {"--port", "0"});
            if (!has("--status-every"))
                args.insert(args.end(), {"--status-every", "0"});
            if (!has("--requests-every"))
                args.insert(args.end(), {"--requests-every", "0"});
            if (!has("--duration"))
                args.insert(args.end(), {"--duration", "120"});
        }
        if (!Spawn(args))
            return false;
        std::string line;
        if (!WaitFor([](const std::string& l) { return StartsWith(l, "listening "); }, 10000, &line))
            return false;
        size_t p = line.find(" port=");
        port_ = p == std::string::npos ? 0 : atoi(line.c_str() + p + 6);
        return port_ > 0;
    }

    // Runs the simulator to its end (for option checks); returns its exit
    // status, or -1 when it had to be killed after timeout_ms.
    int RunToExit(const std::vector<std::string>& args, int timeout_ms)
    {
        if (!Spawn(args))
            return -1;
        CloseInput();
        return WaitExit(timeout_ms);
    }

    int port() const { return port_; }

    // Sends one script line and waits until the simulator reports it done.
    bool Command(const std::string& line, int timeout_ms = 10000)
    {
        int number = ++lines_sent_;
        std::string text = line + "\n";
        if (write(in_fd_, text.data(), text.size()) != (ssize_t)text.size())
            return false;
        std::string ok = "cmd line=" + std::to_string(number) + " ok";
        std::string bad = "cmd line=" + std::to_string(number) + " ";
        std::string found;
        if (!WaitFor([&](const std::string& l) { return StartsWith(l, bad); }, timeout_ms, &found))
            return false;
        return StartsWith(found, ok);
    }

    void CloseInput()
    {
        if (in_fd_ >= 0) {
            close(in_fd_);
            in_fd_ = -1;
        }
    }

    // Waits for a log line, from the first one on, that satisfies match.
    bool WaitFor(const std::function<bool(const std::string&)>& match, int timeout_ms, std::string* found = nullptr,
                 size_t from = 0)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        size_t i = from < base_ ? 0 : from - base_;
        while (true) {
            for (; i < out_.size(); i++) {
                if (match(out_[i])) {
                    if (found)
                        *found = out_[i];
                    return true;
                }
            }
            if (out_done_ || cond_.wait_until(hold, deadline) == std::cv_status::timeout) {
                for (; i < out_.size(); i++)
                    if (match(out_[i])) {
                        if (found)
                            *found = out_[i];
                        return true;
                    }
                return false;
            }
        }
    }
    bool WaitForPrefix(const std::string& prefix, int timeout_ms, std::string* found = nullptr, size_t from = 0)
    {
        return WaitFor([&](const std::string& l) { return StartsWith(l, prefix); }, timeout_ms, found, from);
    }

    // The lines read since the start (or since ForgetLines).
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return out_;
    }
    // For long runs: lets go of the lines read so far. Line numbers keep
    // counting from the first line ever read; a forgotten line is found by
    // no wait and has no time.
    void ForgetLines()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        base_ += out_.size();
        out_.clear();
        times_.clear();
    }
    // The lines from index from on (a reader that keeps its place copies
    // only what is new).
    std::vector<std::string> LinesFrom(size_t from)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        from = from < base_ ? 0 : from - base_;
        if (from >= out_.size())
            return {};
        return std::vector<std::string>(out_.begin() + (long)from, out_.end());
    }

    // When line i of the log reached this process (the log has no clock of
    // its own); Clock::time_point() for a line not read yet.
    Clock::time_point LineTime(size_t i)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return i >= base_ && i - base_ < times_.size() ? times_[i - base_] : Clock::time_point();
    }

    // Sends one script line without waiting for the simulator to report it.
    bool Post(const std::string& line)
    {
        ++lines_sent_;
        std::string text = line + "\n";
        return write(in_fd_, text.data(), text.size()) == (ssize_t)text.size();
    }

    size_t LineCount()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return base_ + out_.size();
    }
    std::string ErrorText()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return err_;
    }

    // Waits up to timeout_ms for the child to end; kills it after that.
    // Returns the exit status, or -1 when it was killed.
    int WaitExit(int timeout_ms)
    {
        if (pid_ <= 0)
            return exit_status_;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        int status = 0;
        while (true) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (Clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                exit_status_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        JoinReaders();
        return exit_status_;
    }

    void Stop()
    {
        CloseInput();
        if (pid_ > 0)
            WaitExit(3000);
        JoinReaders();
        // The simulator is built with the sanitizers in the test build; its
        // findings land on its error output.
        std::lock_guard<std::mutex> hold(mutex_);
        if (err_.find("Sanitizer") != std::string::npos || err_.find("runtime error:") != std::string::npos)
            ADD_FAILURE() << "stagehand-sim reported:\n" << err_;
    }

private:
    bool Spawn(const std::vector<std::string>& args)
    {
        int in_pipe[2], out_pipe[2], err_pipe[2];
        if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        // The child must hold no other descriptor of this process: an
        // inherited client socket would keep a connection open after the
        // test closed it.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        std::vector<std::string> all;
        all.push_back(STAGEHAND_SIM_PATH);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, STAGEHAND_SIM_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        if (rc != 0) {
            pid_ = -1;
            close(in_pipe[1]);
            close(out_pipe[0]);
            close(err_pipe[0]);
            return false;
        }
        // A write to a simulator that already ended must fail, not kill the test.
        signal(SIGPIPE, SIG_IGN);
        in_fd_ = in_pipe[1];
        out_reader_ = std::thread([this, fd = out_pipe[0]] { ReadLines(fd, false); });
        err_reader_ = std::thread([this, fd = err_pipe[0]] { ReadLines(fd, true); });
        return true;
    }

    void ReadLines(int fd, bool is_err)
    {
        std::string pending;
        char buf[65536];
        while (true) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> hold(mutex_);
            if (is_err) {
                err_.append(buf, (size_t)n);
                continue;
            }
            pending.append(buf, (size_t)n);
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                out_.push_back(pending.substr(0, nl));
                times_.push_back(Clock::now());
                pending.erase(0, nl + 1);
            }
            cond_.notify_all();
        }
        close(fd);
        std::lock_guard<std::mutex> hold(mutex_);
        if (!is_err) {
            if (!pending.empty()) {
                out_.push_back(pending);
                times_.push_back(Clock::now());
            }
            out_done_ = true;
        }
        cond_.notify_all();
    }

    void JoinReaders()
    {
        if (out_reader_.joinable())
            out_reader_.join();
        if (err_reader_.joinable())
            err_reader_.join();
    }

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int port_ = 0;
    int lines_sent_ = 0;
    int exit_status_ = -1;
    std::thread out_reader_, err_reader_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> out_;
    std::vector<Clock::time_point> times_;  // when each line of out_ was read
    size_t base_ = 0;  // the number of out_[0]: lines forgotten before it
    std::string err_;
    bool out_done_ = false;
};

// ---- Reading the simulator's log ------------------------------------------------

// Every line of one client's traffic in the simulator's log, once the
// simulator has seen that client's connection end.
inline std::vector<std::string> ClientLines(SimProcess& sim, int client)
{
    std::string id = "client=" + std::to_string(client);
    EXPECT_TRUE(sim.WaitForPrefix("closed " + id, 10000)) << "client " << client << " never closed";
    std::vector<std::string> out;
    for (const std::string& l : sim.Lines())
        if ((l + " ").find(" " + id + " ") != std::string::npos)
            out.push_back(l);
    return out;
}

inline bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& l : lines)
        if (StartsWith(l, prefix))
            return true;
    return false;
}

}  // namespace studiotest
