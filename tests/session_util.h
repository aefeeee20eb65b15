// Helpers of the tests that need services of a desktop session: a child
// process with a line reader on its output, a private X server (so that
// which window has the keyboard focus is up to the test alone, whatever
// other test processes do on the shared display), a private session bus and
// the tests' own notification service on it (notification_server.py).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support_test_util.h"

extern char** environ;

namespace sessiontest {

// A child process whose standard output is read line by line.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Stop(); }

    // Starts argv[0] (a path) with argv; extra fds the child keeps are none.
    bool Start(const std::vector<std::string>& argv)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            pid_ = -1;
            return false;
        }
        fd_ = out[0];
        return true;
    }

    // The next line of output within timeout_ms, or false.
    bool ReadLine(std::string* line, int timeout_ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                *line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0 || fd_ < 0)
                return false;
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                continue;
            char buf[512];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) {
                close(fd_);
                fd_ = -1;
                continue;
            }
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    // Ends the child (SIGTERM, then SIGKILL after 5 s) and reaps it.
    void Stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (WaitExit(5000) == -2) {
                kill(pid_, SIGKILL);
                WaitExit(-1);
            }
        }
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    // Waits for the child's end: its exit status, 128 + signal, or -2 when
    // it still runs after timeout_ms (-1: wait without bound).
    int WaitExit(int timeout_ms)
    {
        if (pid_ <= 0)
            return status_;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, timeout_ms < 0 ? 0 : WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (timeout_ms >= 0 && std::chrono::steady_clock::now() > end)
                return -2;
            usleep(10 * 1000);
        }
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    std::string buffer_;
};

// An X server of this test process alone; DISPLAY points to it while it
// runs. Call before the toolkit opens the display.
class PrivateDisplay {
public:
    bool Start()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        // -displayfd: the server picks a free number and writes it there.
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24",
                                         "-nolisten", "tcp", "-noreset"};
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = -1;
            return false;
        }
        std::string number;
        struct pollfd p = {fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (number.empty())
            return false;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }
    ~PrivateDisplay()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

// A session bus of the test alone, with no services to start on demand
// (so a notification daemon installed on the machine never answers in the
// test's place). DBUS_SESSION_BUS_ADDRESS points to it while it runs.
class PrivateBus {
public:
    bool Start()
    {
        folder_.Write("bus.conf",
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig>\n"
                      "  <type>session</type>\n"
                      "  <listen>unix:dir=" + folder_.path() + "</listen>\n"
                      "  <auth>EXTERNAL</auth>\n"
                      "  <policy context=\"default\">\n"
                      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                      "    <allow eavesdrop=\"true\"/>\n"
                      "    <allow own=\"*\"/>\n"
                      "  </policy>\n"
                      "</busconfig>\n");
        if (!daemon_.Start({"/usr/bin/dbus-daemon", "--config-file=" + folder_.File("bus.conf"), "--nofork",
                            "--print-address=1"}))
            return false;
        std::string address;
        if (!daemon_.ReadLine(&address, 20000) || address.empty())
            return false;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        return true;
    }
    ~PrivateBus() { Stop(); }
    void Stop()
    {
        daemon_.Stop();
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    pid_t pid() const { return daemon_.pid(); }

private:
    TempFolder folder_;
    Child daemon_;
};

// One Notify call as the tests' notification service recorded it.
struct Notification {
    unsigned id = 0, replaces = 0;
    std::string app, icon, summary, body, actions, hints;
    int timeout = 0;
};

// The tests' notification service (notification_server.py) on the bus in
// DBUS_SESSION_BUS_ADDRESS.
class NotificationServer {
public:
    // options: "--no-actions", "--markup".
    bool Start(const std::vector<std::string>& options = {})
    {
        std::vector<std::string> argv = {"/usr/bin/python3", NOTIFICATION_SERVER_PATH, record_.File("record")};
        argv.insert(argv.end(), options.begin(), options.end());
        if (!server_.Start(argv))
            return false;
        std::string line;
        return server_.ReadLine(&line, 30000) && line == "ready";
    }
    void Stop() { server_.Stop(); }
    // Clicks the newest notification.
    void Click() { kill(server_.pid(), SIGUSR1); }

    std::vector<Notification> Calls() const
    {
        std::vector<Notification> out;
        FILE* f = fopen(record_.File("record").c_str(), "r");
        if (!f)
            return out;
        char* line = nullptr;
        size_t size = 0;
        ssize_t n;
        while ((n = getline(&line, &size, f)) > 0) {
            std::string l(line, static_cast<size_t>(n));
            if (l.back() != '\n')
                break;  // still being written
            l.pop_back();
            std::vector<std::string> fields(1);
            for (size_t i = 0; i < l.size(); ++i) {
                if (l[i] == '|') {
                    fields.emplace_back();
                } else if (l[i] == '\\' && i + 1 < l.size()) {
                    char c = l[++i];
                    fields.back() += c == 'n' ? '\n' : c == 'p' ? '|' : c;
                } else {
                    fields.back() += l[i];
                }
            }
            if (fields.size() != 9)
                continue;
            Notification c;
            c.id = static_cast<unsigned>(atoi(fields[0].c_str()));
            c.replaces = static_cast<unsigned>(atoi(fields[1].c_str()));
            c.app = fields[2];
            c.icon = fields[3];
            c.summary = fields[4];
            c.body = fields[5];
            c.actions = fields[6];
            c.hints = fields[7];
            c.timeout = atoi(fields[8].c_str());
            out.push_back(c);
        }
        free(line);
        fclose(f);
        return out;
    }

private:
    TempFolder record_;
    Child server_;
};

}  // namespace sessiontest
