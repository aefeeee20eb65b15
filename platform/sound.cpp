// The sound layer over libcanberra, the desktop's event-sound library.
#include "sound.h"

#include <canberra.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "sys.h"

namespace {

// Every sound of this layer shares one id, so cancelling that id cuts off
// whatever is still playing before the next one starts.
constexpr uint32_t kSoundId = 1;

// libcanberra's ALSA driver lets ALSA print its complaints to standard error
// when there is no sound card. A missing device must stay silent, so ALSA's
// message handler is replaced by one that drops them. ALSA is looked up at
// run time: where it is not installed there is nothing to silence.
typedef void (*AlsaErrorHandler)(const char* file, int line, const char* function, int err,
                                 const char* fmt, ...);
void DropAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

void SilenceAlsa() {
    void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!alsa)
        return;
    typedef int (*SetHandler)(AlsaErrorHandler);
    SetHandler set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"));
    if (set)
        set(DropAlsaMessage);
    // The library stays loaded so the handler stays valid.
}

// Files made for sounds held in memory; removed at normal exit.
std::mutex g_tempMutex;
std::vector<std::string>* g_tempFiles = nullptr;

void RemoveTempFiles() {
    std::lock_guard<std::mutex> hold(g_tempMutex);
    if (!g_tempFiles)
        return;
    for (const std::string& f : *g_tempFiles)
        unlink(f.c_str());
    g_tempFiles->clear();
}

// Writes a WAV image to a new file that only the user can read; "" when that
// fails.
std::string WriteTempWave(const unsigned char* data, size_t size) {
    const char* tmpdir = getenv("TMPDIR");
    std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/sound-XXXXXX.wav";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemps(name.data(), 4);  // mode 0600
    if (fd < 0)
        return "";
    bool ok = true;
    size_t done = 0;
    while (ok && done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else
            ok = false;
    }
    ok = close(fd) == 0 && ok;
    std::string path(name.data());
    if (!ok) {
        unlink(path.c_str());
        return "";
    }
    std::lock_guard<std::mutex> hold(g_tempMutex);
    if (!g_tempFiles) {
        g_tempFiles = new std::vector<std::string>;
        atexit(RemoveTempFiles);
    }
    g_tempFiles->push_back(path);
    return path;
}

std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

// Callers hand a request to a player thread of its own and return at once,
// whatever the sound system does (connecting to a server, reading a file).
// Only the latest request waits: a newer sound replaces one not yet started.
// The state is never destroyed, so the thread may still wait on it while the
// process exits.
class CanberraBackend : public SoundBackend {
public:
    void PlayFile(const std::string& path) override {
        Submit(AbsolutePath(path));
    }

    void PlayWave(const unsigned char* data, size_t size) override {
        std::string path;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto it = waveFiles_.find(data);
            if (it != waveFiles_.end() && it->second.first == size)
                path = it->second.second;
        }
        if (path.empty()) {
            path = WriteTempWave(data, size);
            if (path.empty())
                return;
            std::lock_guard<std::mutex> hold(mutex_);
            waveFiles_[data] = std::make_pair(size, path);
        }
        Submit(path);
    }

private:
    void Submit(const std::string& path) {
        std::lock_guard<std::mutex> hold(mutex_);
        pending_ = path;
        hasPending_ = true;
        if (!started_) {
            started_ = true;
            std::thread(&CanberraBackend::Run, this).detach();
        }
        wake_.notify_one();
    }

    void Run() {
        SysSetCurrentThreadName("sound player");
        SilenceAlsa();
        ca_context* context = nullptr;
        if (ca_context_create(&context) != CA_SUCCESS)
            context = nullptr;
        for (;;) {
            std::string path;
            {
                std::unique_lock<std::mutex> hold(mutex_);
                wake_.wait(hold, [this] { return hasPending_; });
                path.swap(pending_);
                hasPending_ = false;
            }
            if (!context)
                continue;
            // Failures (no server, no device, an unreadable file) are left
            // unreported on purpose: the sound is a courtesy.
            ca_context_cancel(context, kSoundId);
            ca_context_play(context, kSoundId, CA_PROP_MEDIA_FILENAME, path.c_str(), nullptr);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::string pending_;
    bool hasPending_ = false;
    bool started_ = false;
    std::map<const unsigned char*, std::pair<size_t, std::string>> waveFiles_;
};

}  // namespace

SoundBackend* SysSoundBackend() {
    static CanberraBackend* backend = new CanberraBackend;
    return backend;
}

void RecordingSoundBackend::PlayFile(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    Play p;
    p.file = path;
    plays_.push_back(p);
}

void RecordingSoundBackend::PlayWave(const unsigned char* data, size_t size) {
    std::lock_guard<std::mutex> hold(mutex_);
    Play p;
    p.wave = data;
    p.size = size;
    plays_.push_back(p);
}

std::vector<RecordingSoundBackend::Play> RecordingSoundBackend::Plays() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return plays_;
}

void RecordingSoundBackend::Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    plays_.clear();
}
