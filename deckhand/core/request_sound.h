// The sound Deckhand plays when listeners' requests arrive.
//
// PlayRequestSound plays "incoming_req.wav" from the working folder when that
// file exists, else the built-in chime. It returns at once (the network
// thread never waits for a sound), a new sound cuts off one still playing,
// and without a sound device or server nothing is heard and nothing fails.
//
// Threads: any thread. SetSoundBackend is for tests and start-up: call it
// while no other thread plays a sound.
#pragma once

#include <cstddef>

class SoundBackend;

// Name of the optional file in the working folder that replaces the chime.
constexpr const char* kRequestSoundFile = "incoming_req.wav";

void PlayRequestSound();

// The built-in chime as a complete RIFF/WAVE image (16-bit PCM, mono). Made
// on first call and kept, unchanged, for the life of the process.
const unsigned char* BuiltinRequestWave(size_t* size);

// Routes PlayRequestSound to backend (not owned; must outlive its use).
// nullptr restores the desktop backend (SysSoundBackend).
void SetSoundBackend(SoundBackend* backend);
