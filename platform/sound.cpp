#include "sound.h"

namespace {

class SilentBackend : public SoundBackend {
public:
    void PlayFile(const std::string&) override {}
    void PlayWave(const unsigned char*, size_t) override {}
};

}  // namespace

SoundBackend* SysSoundBackend() {
    static SilentBackend backend;
    return &backend;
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
