// The project's test share (tests/share/testshare.c) from a test: a backing
// folder mounted through FUSE with a delay per operation and failures on
// demand, unmounted when the object goes.
//
// A target that uses it calls lumacast_use_testshare(<target>) in its cmake
// file; without libfuse3 (or /dev/fuse) Available() is false and the test
// skips.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

class TestShare {
public:
    struct Options {
        long delayUs = 0;          // every operation waits this long first
        long failAfter = -1;       // fail every operation after this many (-1: never)
        std::string error = "EIO";  // EIO, ENOTCONN, ENOSPC, EROFS, EACCES, ESTALE
        std::string failOps = "all";  // all, read, write or meta
        std::string failPath;      // only paths holding this text fail
    };

    static bool Available() {
#ifdef TESTSHARE_PATH
        return access(TESTSHARE_PATH, X_OK) == 0 && access("/dev/fuse", R_OK | W_OK) == 0;
#else
        return false;
#endif
    }

    // Mounts backing at mountPoint (both folders exist) and waits until the
    // mount answers; Mounted() tells whether it did.
    TestShare(const std::string& backing, const std::string& mountPoint, const Options& options)
        : mountPoint_(mountPoint) {
        Mount(backing, options);
    }
    TestShare(const std::string& backing, const std::string& mountPoint)
        : TestShare(backing, mountPoint, Options()) {}
    ~TestShare() {
        Unmount();
        if (!control_.empty())
            unlink(control_.c_str());
    }
    TestShare(const TestShare&) = delete;
    TestShare& operator=(const TestShare&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& MountPoint() const { return mountPoint_; }

    // From the moment these return, every operation of the kinds chosen
    // fails (or no longer does).
    void StartFailing() { Control("1"); }
    void StopFailing() { Control("0"); }

    // The share's server goes away: the mount stays, and every operation on
    // it answers ENOTCONN until it is unmounted.
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // Unmounts (lazily, so a process still inside lets go later) and ends
    // the server. Safe to call twice.
    void Unmount() {
        if (mounted_) {
            std::string cmd = "umount -l '" + mountPoint_ + "' 2>/dev/null || fusermount3 -u -z '" +
                              mountPoint_ + "' 2>/dev/null";
            if (system(cmd.c_str()) != 0) {
                // Nothing more to do: the test's folder removal reports it.
            }
            mounted_ = false;
        }
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
    }

private:
    void Mount(const std::string& backing, const Options& o) {
#ifdef TESTSHARE_PATH
        char controlName[] = "/tmp/testshare-control-XXXXXX";
        int fd = mkstemp(controlName);
        if (fd < 0)
            return;
        close(fd);
        control_ = controlName;
        std::vector<std::string> args = {TESTSHARE_PATH, backing, mountPoint_,
                                         "--delay-us", std::to_string(o.delayUs),
                                         "--fail-after", std::to_string(o.failAfter),
                                         "--errno", o.error, "--fail-ops", o.failOps, "--control", control_};
        if (!o.failPath.empty()) {
            args.push_back("--fail-path");
            args.push_back(o.failPath);
        }
        pid_ = fork();
        if (pid_ == 0) {
            int devnull = open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                dup2(devnull, 0);
                dup2(devnull, 1);
            }
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid_ < 0)
            return;
        // Mounted once the mount table lists it (an operation on it may be set
        // to fail, so asking the mount itself would not tell).
        for (int i = 0; i < 200 && !mounted_; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            mounted_ = Listed();
            if (!mounted_)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
#else
        (void)backing;
        (void)o;
#endif
    }

    bool Listed() const {
        std::ifstream table("/proc/self/mountinfo");
        std::string line;
        while (std::getline(table, line))
            if (line.find(" " + mountPoint_ + " ") != std::string::npos && line.find("testshare") != std::string::npos)
                return true;
        return false;
    }

    void Control(const char* state) {
        std::ofstream(control_, std::ios::trunc) << state;
    }

    std::string mountPoint_;
    std::string control_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};
