// Real audio files for tests, made by the real encoders of the system:
// sox makes a short tone, lame (mp3), flac and oggenc (Ogg Vorbis) encode it
// with the tags asked for. Library target: test_audio_fixture.
//
// Usage:
//   #include "audio_fixture.h"
//   AudioTags tags;
//   tags.title = "Caf\xC3\xA9 & \"Friends\"";   // UTF-8; any bytes but NUL
//   tags.artist = "Someone";
//   std::string err;
//   ASSERT_TRUE(MakeAudioFixture(dir + "/song.flac", AudioFormat::Flac, tags, 2, &err)) << err;
//
// Encoding costs about 50 ms per file, so each distinct (format, tags,
// seconds) is encoded once and kept in a cache folder that every test
// process shares (the build's tests folder by default; AUDIO_FIXTURE_CACHE
// in the environment overrides it). Later calls copy the cached file.
// Copies get the current time as modification time, like a new file.
//
// Tags: flac and Ogg take the bytes as they are (line breaks included). The
// mp3 encoder writes an ID3v2 tag and converts from the locale's charset, so
// keep mp3 tags to printable ASCII; use flac or Ogg for other bytes.
//
// Threads: safe from several processes at once (cache entries appear by
// rename); one thread per process.
#pragma once

#include <string>
#include <vector>

enum class AudioFormat { Mp3, Flac, Ogg };

struct AudioTags {
    std::string title;
    std::string artist;
    std::string album;
    std::string genre;
};

// Writes a tone of the given whole seconds (1 to 60) in format with tags to
// path (its folder must exist). Returns true on success; on failure false,
// no file at path, and *error (when given) says which step failed.
bool MakeAudioFixture(const std::string& path, AudioFormat format, const AudioTags& tags, int seconds = 1,
                      std::string* error = nullptr);

// The usual extension of a format, with its dot: ".mp3", ".flac", ".ogg".
const char* AudioFormatExtension(AudioFormat format);

// Sets a file's modification time (seconds since 1970). True on success.
bool SetFileMTime(const std::string& path, long long seconds);

// Runs a program of the system (found in PATH, no shell) with the arguments
// as given, its output discarded; true when it exits with 0. For files made
// with encoder options MakeAudioFixture does not offer.
bool RunAudioTool(const std::vector<std::string>& args);
