/*
 * Sound hooks that do nothing; the built-in request wave is empty, with size zero.
 */
#include "request_sound.h"

#include "sound.h"

void PlayRequestSound() {}

const unsigned char* BuiltinRequestWave(size_t* size) {
    static const unsigned char none[1] = {0};
    *size = 0;
    return none;
}

void SetSoundBackend(SoundBackend*) {}
