/*
 * Makes tagged audio test files with system tools and keeps each encoded result in a cache folder.
 * Run spawns a tool without a shell; Tone has sox write one WAV per length, and Encode builds the
 * encoder's command from kEncoders. MakeAudioFixture names an encoded file by a hash of format,
 * length and tags, encodes only on a cache miss, then copies the cached file to the caller's path.
 * New cache files and copies appear by rename from a temporary name.
 */
#include "audio_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

extern char** environ;

#ifndef AUDIO_FIXTURE_DEFAULT_CACHE
#define AUDIO_FIXTURE_DEFAULT_CACHE "/tmp/audio-fixture-cache"
#endif

namespace {

// Runs argv[0] from PATH with the arguments as given (no shell), output
// discarded. True when it exits with 0.
bool Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input, output and error all go to /dev/null, so tool chatter never reaches the test
    // output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // posix_spawnp looks argv[0] up in PATH; a nonzero rc means the tool never started, for
    // example when sox is not installed.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool RunAudioTool(const std::vector<std::string>& args) {
    return Run(args);
}

namespace {

std::string CacheDir() {
    const char* env = getenv("AUDIO_FIXTURE_CACHE");
    std::string dir = env && *env ? env : AUDIO_FIXTURE_DEFAULT_CACHE;
    mkdir(dir.c_str(), 0777);
    return dir;
}

// A 64-bit hash of the bytes: each byte is XORed in, then the value is multiplied, wrapping modulo
// 2^64.
uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool FileExists(const std::string& path) {
    struct stat st;
    // An empty file counts as absent, so a zero-length leftover gets made again.
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool CopyFile(const std::string& from, const std::string& to) {
    FILE* in = fopen(from.c_str(), "rb");
    if (!in)
        return false;
    // The copy is written beside the target and renamed at the end, so the target never holds a
    // partial copy; on any failure the .part file is removed.
    std::string tmp = to + ".part";
    FILE* out = fopen(tmp.c_str(), "wb");
    if (!out) {
        fclose(in);
        return false;
    }
    char buf[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0)
        ok = ok && fwrite(buf, 1, n, out) == n;
    ok = !ferror(in) && ok;
    fclose(in);
    ok = fclose(out) == 0 && ok;
    ok = ok && rename(tmp.c_str(), to.c_str()) == 0;
    if (!ok)
        remove(tmp.c_str());
    return ok;
}

std::string UniqueSuffix() {
    static int counter = 0;
    // For example, the first call in process 4242 gives ".4242.1", which keeps the temporary names
    // of parallel processes and of successive calls apart.
    return "." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

// The tone in the cache, made once.
bool Tone(int seconds, std::string* path, std::string* error) {
    *path = CacheDir() + "/tone-" + std::to_string(seconds) + "s.wav";
    if (FileExists(*path))
        return true;
    // The temporary name still ends in .wav so sox writes a WAV file; the finished tone appears at
    // path only through the rename.
    std::string tmp = *path + UniqueSuffix() + ".wav";
    if (!Run({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", tmp, "synth", std::to_string(seconds), "sine",
              "440"})) {
        remove(tmp.c_str());
        if (error)
            *error = "sox failed to make a tone";
        return false;
    }
    return rename(tmp.c_str(), path->c_str()) == 0;
}

// How each encoder is called: its fixed options, the option for each tag
// (title, artist, album, genre), whether option and value are one argument,
// and whether the output comes before the input ("-o OUT IN") or after it.
struct Encoder {
    AudioFormat format;
    std::vector<std::string> command;
    const char* tagOption[4];
    bool joined;
    bool outputFirst;
};

// For Ogg with only a title "T", Encode builds oggenc -Q --utf8 -t T -o OUT WAV; for mp3, the same
// tag gives lame ... --tt T WAV OUT.
const Encoder kEncoders[] = {
    {AudioFormat::Mp3, {"lame", "--quiet", "-b", "32", "--add-id3v2", "--ignore-tag-errors"},
     {"--tt", "--ta", "--tl", "--tg"}, false, false},
    {AudioFormat::Flac, {"flac", "-s", "-f", "--no-utf8-convert"},
     {"--tag=TITLE=", "--tag=ARTIST=", "--tag=ALBUM=", "--tag=GENRE="}, true, true},
    {AudioFormat::Ogg, {"oggenc", "-Q", "--utf8"}, {"-t", "-a", "-l", "-G"}, false, true},
};

bool Encode(AudioFormat format, const std::string& wav, const AudioTags& tags, const std::string& out) {
    for (const Encoder& e : kEncoders) {
        if (e.format != format)
            continue;
        std::vector<std::string> args = e.command;
        const std::string* values[4] = {&tags.title, &tags.artist, &tags.album, &tags.genre};
        for (int i = 0; i < 4; ++i) {
            // Empty tags are left out of the command entirely.
            if (values[i]->empty())
                continue;
            if (e.joined)
                args.push_back(e.tagOption[i] + *values[i]);
            else
                args.insert(args.end(), {e.tagOption[i], *values[i]});
        }
        if (e.outputFirst)
            args.insert(args.end(), {"-o", out, wav});
        else
            args.insert(args.end(), {wav, out});
        return Run(args);
    }
    return false;
}

}  // namespace

const char* AudioFormatExtension(AudioFormat format) {
    switch (format) {
    case AudioFormat::Mp3:
        return ".mp3";
    case AudioFormat::Flac:
        return ".flac";
    case AudioFormat::Ogg:
        return ".ogg";
    }
    return "";
}

bool MakeAudioFixture(const std::string& path, AudioFormat format, const AudioTags& tags, int seconds,
                      std::string* error) {
    // This is checked first, so 0 or 61 fails before any tool runs or any file is touched.
    if (seconds < 1 || seconds > 60) {
        if (error)
            *error = "seconds must be 1 to 60";
        return false;
    }
    // The NUL separators keep fields apart: title "ab" with artist "c" and title "a" with artist
    // "bc" give different keys. For Flac, 2 s and title "A", the key is "1", NUL, "2", NUL, "A",
    // then three NULs.
    std::string key = std::to_string((int)format) + '\0' + std::to_string(seconds) + '\0' + tags.title + '\0' +
                      tags.artist + '\0' + tags.album + '\0' + tags.genre;
    char name[64];
    // The name is "/", the hash as 16 zero-padded lower-case hex digits, then the extension, for
    // example "/<16 hex digits>.flac", which fits in 64 bytes.
    snprintf(name, sizeof(name), "/%016llx%s", (unsigned long long)Fnv1a(key), AudioFormatExtension(format));
    std::string cached = CacheDir() + name;
    if (!FileExists(cached)) {
        std::string wav;
        if (!Tone(seconds, &wav, error))
            return false;
        std::string tmp = cached + UniqueSuffix() + AudioFormatExtension(format);
        if (!Encode(format, wav, tags, tmp) || rename(tmp.c_str(), cached.c_str()) != 0) {
            remove(tmp.c_str());
            if (error)
                *error = std::string("encoding ") + AudioFormatExtension(format) + " failed";
            return false;
        }
    }
    // On a hit or a miss alike, the caller gets a copy, so a test can change or delete its file
    // without touching the cache.
    if (!CopyFile(cached, path)) {
        if (error)
            *error = "cannot copy the fixture to " + path;
        return false;
    }
    return true;
}

bool SetFileMTime(const std::string& path, long long seconds) {
    struct utimbuf t;
    // Both the access time and the modification time become the given seconds.
    t.actime = (time_t)seconds;
    t.modtime = (time_t)seconds;
    return utime(path.c_str(), &t) == 0;
}
