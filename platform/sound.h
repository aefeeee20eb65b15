// Platform layer: asynchronous playback of short WAV sounds through the
// desktop's event-sound system.
//
// A backend plays one sound at a time: starting a new sound cuts off the one
// still playing. Calls return at once; playback goes on by itself. Where
// there is no sound device or sound server, the system backend plays nothing
// and reports nothing: a missing sound must never stop or slow the program.
//
// Threads: every operation of the system backend and of the recording
// backend may be called from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

class SoundBackend {
public:
    virtual ~SoundBackend() = default;

    // Starts playing the WAV file at path (absolute or relative to the
    // working folder), cutting off the sound still playing.
    virtual void PlayFile(const std::string& path) = 0;

    // Starts playing a WAV image held in memory, cutting off the sound still
    // playing. The bytes stay owned by the caller and must stay unchanged
    // for as long as the process runs (a backend may play them later or
    // keep a copy keyed by their address).
    virtual void PlayWave(const unsigned char* data, size_t size) = 0;
};

// The desktop backend (event-sound library), made on first use and kept for
// the life of the process. Never nullptr. Any file it writes for a sound
// from memory is private to the user and removed at normal exit.
SoundBackend* SysSoundBackend();

// A backend for tests: plays nothing and records every call in order.
class RecordingSoundBackend : public SoundBackend {
public:
    struct Play {
        std::string file;                     // PlayFile's path; "" for PlayWave
        const unsigned char* wave = nullptr;  // PlayWave's bytes; nullptr for PlayFile
        size_t size = 0;
    };

    void PlayFile(const std::string& path) override;
    void PlayWave(const unsigned char* data, size_t size) override;

    // A copy of the calls so far, oldest first.
    std::vector<Play> Plays() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<Play> plays_;
};
