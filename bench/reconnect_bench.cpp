// How long a DJ waits for a restarted bot: Deckhand's network thread (no
// display) is logged in to stagehand-sim on loopback; the bot is stopped and
// started again on the same port, and the time from the restart (the new
// bot process being started) to the login answer on the reconnected link is
// taken, 100 times, plain and SSL, while two busy loops keep both cores busy.
// Each round starts with the DJ's own connect, so every restart meets a
// fresh reconnect series, as after a station reboot.
//
// Usage: reconnect_bench [ROUNDS]   (prints p50, p99 and max per mode)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libstudio.h"
#include "link_guard.h"
#include "netthread.h"
#include "settings.h"
#include "threads.h"
#include "ui_queue.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The simulator as a child: started with its arguments, its log read until
// it listens; stopped by closing its input (it then exits, and the client's
// link drops).
struct Sim {
    pid_t pid = -1;
    int in = -1;
    FILE* out = nullptr;
    int port = 0;

    bool Start(const std::vector<std::string>& extra)
    {
        int inPipe[2], outPipe[2];
        if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC))
            return false;
        std::vector<std::string> args = {STAGEHAND_SIM_PATH, "--account", "mira:pw:3", "--port",
                                         std::to_string(port), "--status-every", "0", "--requests-every", "0",
                                         "--duration", "600"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
        posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid, STAGEHAND_SIM_PATH, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(inPipe[0]);
        close(outPipe[1]);
        if (rc != 0) {
            close(inPipe[1]);
            close(outPipe[0]);
            pid = -1;
            return false;
        }
        in = inPipe[1];
        out = fdopen(outPipe[0], "r");
        char line[512];
        while (out && fgets(line, sizeof(line), out)) {
            if (strncmp(line, "listening ", 10) == 0) {
                const char* p = strstr(line, " port=");
                port = p ? atoi(p + 6) : 0;
                // The rest of its log is not needed; a reader keeps the pipe
                // from filling.
                FILE* f = out;
                out = nullptr;
                std::thread([f] {
                    char sink[4096];
                    while (fgets(sink, sizeof(sink), f)) {
                    }
                    fclose(f);
                }).detach();
                return port > 0;
            }
        }
        return false;
    }

    void Stop()
    {
        if (in >= 0)
            close(in);
        in = -1;
        if (pid > 0) {
            int status;
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }
};

bool WaitUntil(const std::function<bool()>& cond, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        MainUiQueue().Drain();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

bool RunMode(const char* name, int mode, const std::vector<std::string>& simArgs, int rounds)
{
    Sim sim;
    if (!sim.Start(simArgs)) {
        fprintf(stderr, "reconnect_bench: the simulator did not start\n");
        return false;
    }
    memset(&gClientSettings, 0, sizeof(gClientSettings));
    ConnectionEntry& e = gClientSettings.connections[0];
    strcpy(e.name, "Bench");
    strcpy(e.host, "127.0.0.1");
    strcpy(e.user, "mira");
    strcpy(e.password, "pw");
    e.port = (uint16_t)sim.port;
    e.mode = (uint16_t)mode;

    std::vector<double> waits;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        // The DJ's own connect: a fresh series for the next drop.
        if (Studio_IsReady()) {
            disconnect_requested = true;
            if (!WaitUntil([] { return !Studio_IsReady() && !disconnect_requested; }, 20000))
                return false;
        }
        NetRequestConnect(0);
        if (!WaitUntil([] { return Studio_IsReady() && !connect_requested; }, 20000)) {
            fprintf(stderr, "reconnect_bench: the first connect failed\n");
            return false;
        }
        sim.Stop();
        auto restart = Clock::now();
        if (!sim.Start(simArgs)) {
            fprintf(stderr, "reconnect_bench: the simulator did not start again\n");
            return false;
        }
        if (!WaitUntil([] { return Studio_IsReady(); }, 70000)) {
            ++failures;
            continue;
        }
        waits.push_back(Ms(Clock::now() - restart));
    }
    sim.Stop();
    if (waits.empty())
        return false;
    printf("%-5s restart -> login answer, %zu rounds: p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms%s\n", name,
           waits.size(), Percentile(waits, 0.5), Percentile(waits, 0.99), *std::max_element(waits.begin(), waits.end()),
           failures ? "  (some rounds never reconnected)" : "");
    fflush(stdout);
    return failures == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 100;
    if (rounds <= 0)
        rounds = 100;
    char folder[] = "/tmp/reconnect-bench-XXXXXX";
    if (!mkdtemp(folder) || chdir(folder) != 0)
        return 1;
    setenv("XDG_DATA_HOME", folder, 1);
    setenv("HOME", folder, 1);
    const char* cert =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout k -out c "
        "-subj /CN=localhost -days 2 >/dev/null 2>&1 && cat c k > %s.pem && rm -f c k";
    char cmd[512];
    for (const char* who : {"client", "bot"}) {
        snprintf(cmd, sizeof(cmd), cert, who);
        if (system(cmd) != 0)
            return 1;
    }
    std::string botPem = std::string(folder) + "/bot.pem";

    // Two busy loops: both cores are taken, as on a loaded machine.
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i)
        busy.emplace_back([&] {
            volatile unsigned long n = 0;
            while (!stop.load(std::memory_order_relaxed))
                n = n + 1;
        });

    Studio_Init();
    Studio_SetLogSink(ShowResponse);
    MainUiQueue().SetConsumer([](const UiChange&) {}, [] {});
    LinkGuardStart();
    bool ok = StartNetworkThread();
    printf("reconnect_bench: %d rounds per mode, two busy loops running\n", rounds);
    ok = ok && RunMode("plain", STUDIO_MODE_PLAIN, {}, rounds);
    ok = ok && RunMode("SSL", STUDIO_MODE_SSL, {"--cert", botPem}, rounds);

    quit_requested = true;
    for (int i = 0; i < 200 && RunningThreadCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LinkGuardStop();
    Studio_SetLogSink(nullptr);
    MainUiQueue().Close();
    Studio_Shutdown();
    stop = true;
    for (std::thread& t : busy)
        t.join();
    snprintf(cmd, sizeof(cmd), "rm -rf '%s'", folder);
    if (system(cmd) != 0)
        fprintf(stderr, "reconnect_bench: %s not removed\n", folder);
    return ok ? 0 : 1;
}
