/*
 * Plays the request sound through a sound backend, either one set with SetSoundBackend or the
 * system's. A regular file named kRequestSoundFile is played when present; otherwise the built-in
 * chime is used. The chime is synthesized once into a complete 16-bit mono WAV image in memory and
 * then kept.
 */
#include "request_sound.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "sound.h"
#include "sys.h"

namespace {

// Null means the system backend; atomic so any thread may read it.
std::atomic<SoundBackend*> g_backend{nullptr};

// Little-endian, as RIFF requires.
void PutU16(std::vector<unsigned char>* out, uint16_t v) {
    out->push_back(static_cast<unsigned char>(v));
    out->push_back(static_cast<unsigned char>(v >> 8));
}

void PutU32(std::vector<unsigned char>* out, uint32_t v) {
    PutU16(out, static_cast<uint16_t>(v));
    PutU16(out, static_cast<uint16_t>(v >> 16));
}

void PutTag(std::vector<unsigned char>* out, const char* tag) {
    out->insert(out->end(), tag, tag + 4);
}

// A soft two-note chime, a fifth apart, rising: each note is a bell-like
// tone (fundamental, octave and a quieter inharmonic partial) that starts
// with a short ramp, so it does not click, and dies away exponentially.
std::vector<unsigned char> MakeChime() {
    constexpr uint32_t kRate = 22050;
    constexpr double kLength = 0.9;       // seconds
    constexpr double kPi = 3.14159265358979323846;
    struct Note {
        double start, frequency, gain;
    };
    const Note notes[] = {{0.0, 880.0, 0.55}, {0.14, 1318.5, 0.45}};

    // 22050 * 0.9 gives 19845 frames.
    const uint32_t frames = static_cast<uint32_t>(kRate * kLength);
    std::vector<int16_t> pcm(frames);
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0.0;
        for (const Note& n : notes) {
            // A note adds nothing before its start; the second note starts at 0.14 s.
            const double u = t - n.start;
            if (u < 0)
                continue;
            // A 6 ms linear ramp keeps the onset from clicking.
            const double attack = u < 0.006 ? u / 0.006 : 1.0;
            const double decay = std::exp(-u * 5.5);
            const double w = 2 * kPi * n.frequency * u;
            v += n.gain * attack * decay *
                 (std::sin(w) + 0.3 * std::sin(2 * w) * std::exp(-u * 6.0) + 0.12 * std::sin(2.76 * w) * std::exp(-u * 12.0));
        }
        // Fade the last 50 ms to exact silence.
        const double tail = kLength - t;
        if (tail < 0.05)
            v *= tail / 0.05;
        // Scaled, then clamped, so the int16 conversion below cannot overflow.
        v *= 0.6;
        if (v > 1.0) v = 1.0;
        if (v < -1.0) v = -1.0;
        pcm[i] = static_cast<int16_t>(std::lround(v * 32767.0));
    }

    const uint32_t dataBytes = frames * 2;
    std::vector<unsigned char> wav;
    wav.reserve(44 + dataBytes);
    PutTag(&wav, "RIFF");
    // The RIFF size excludes the first 8 bytes: 44 - 8 = 36, plus the data bytes.
    PutU32(&wav, 36 + dataBytes);
    PutTag(&wav, "WAVE");
    PutTag(&wav, "fmt ");
    PutU32(&wav, 16);
    PutU16(&wav, 1);            // PCM
    PutU16(&wav, 1);            // mono
    PutU32(&wav, kRate);
    PutU32(&wav, kRate * 2);    // bytes per second
    PutU16(&wav, 2);            // bytes per frame
    PutU16(&wav, 16);           // bits per sample
    PutTag(&wav, "data");
    PutU32(&wav, dataBytes);
    for (int16_t s : pcm)
        PutU16(&wav, static_cast<uint16_t>(s));
    return wav;
}

}  // namespace

const unsigned char* BuiltinRequestWave(size_t* size) {
    // A function-local static is built once, and thread-safely, on first call.
    static const std::vector<unsigned char> chime = MakeChime();
    *size = chime.size();
    return chime.data();
}

void PlayRequestSound() {
    SoundBackend* backend = g_backend.load();
    if (!backend)
        backend = SysSoundBackend();
    SysFileStatus st;
    // Only a regular file counts; anything else falls back to the chime.
    if (SysFileStat(kRequestSoundFile, &st) && st.isRegular) {
        backend->PlayFile(kRequestSoundFile);
        return;
    }
    size_t size = 0;
    const unsigned char* wave = BuiltinRequestWave(&size);
    backend->PlayWave(wave, size);
}

void SetSoundBackend(SoundBackend* backend) {
    g_backend.store(backend);
}
