// The request sound: which sound is chosen (through the recording backend),
// the built-in chime as a real WAV file read by sox, and the desktop backend
// on this machine, which has no sound server: quiet, prompt, and tidy.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "request_sound.h"
#include "sound.h"
#include "support_test_util.h"

namespace {

uint32_t U32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::string RunAndRead(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
}

class RequestSound : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
        ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
        SetSoundBackend(&recorder_);
    }
    void TearDown() override {
        SetSoundBackend(nullptr);
        ASSERT_EQ(chdir(oldCwd_), 0);
    }
    TempFolder tmp_;
    RecordingSoundBackend recorder_;
    char oldCwd_[4096];
};

TEST_F(RequestSound, BuiltInChimeWithoutAFileInTheWorkingFolder) {
    PlayRequestSound();
    auto plays = recorder_.Plays();
    ASSERT_EQ(plays.size(), 1u);
    size_t size = 0;
    const unsigned char* wave = BuiltinRequestWave(&size);
    EXPECT_EQ(plays[0].file, "");
    EXPECT_EQ(plays[0].wave, wave);
    EXPECT_EQ(plays[0].size, size);
}

TEST_F(RequestSound, WorkingFolderFileIsPreferred) {
    tmp_.Write("incoming_req.wav", "RIFF");
    PlayRequestSound();
    PlayRequestSound();
    auto plays = recorder_.Plays();
    ASSERT_EQ(plays.size(), 2u);
    for (const auto& p : plays) {
        EXPECT_EQ(p.file, "incoming_req.wav");
        EXPECT_EQ(p.wave, nullptr);
    }
}

TEST_F(RequestSound, FolderOfThatNameIsNotASound) {
    ASSERT_EQ(mkdir(tmp_.File("incoming_req.wav").c_str(), 0700), 0);
    PlayRequestSound();
    auto plays = recorder_.Plays();
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_NE(plays[0].wave, nullptr);
}

// The chime is checked by its header and by sox, which reads it as any
// player would.
TEST_F(RequestSound, BuiltInChimeIsAValidWaveFile) {
    size_t size = 0;
    const unsigned char* w = BuiltinRequestWave(&size);
    ASSERT_GT(size, 44u);
    ASSERT_EQ(memcmp(w, "RIFF", 4), 0);
    EXPECT_EQ(U32(w + 4), size - 8);
    ASSERT_EQ(memcmp(w + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(U16(w + 20), 1);  // PCM
    const uint16_t channels = U16(w + 22);
    const uint32_t rate = U32(w + 24);
    EXPECT_EQ(U32(w + 28), rate * channels * 2);
    EXPECT_EQ(U16(w + 34), 16);
    ASSERT_EQ(memcmp(w + 36, "data", 4), 0);
    EXPECT_EQ(U32(w + 40), size - 44);

    // Audible but not clipped, and silent at its end (no click).
    int peak = 0;
    for (size_t i = 44; i + 1 < size; i += 2) {
        int s = static_cast<int16_t>(U16(w + i));
        peak = std::max(peak, std::abs(s));
    }
    EXPECT_GT(peak, 8000);
    EXPECT_LT(peak, 32767);
    EXPECT_EQ(static_cast<int16_t>(U16(w + size - 2)), 0);

    FILE* f = fopen(tmp_.File("chime.wav").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(w, 1, size, f), size);
    ASSERT_EQ(fclose(f), 0);
    auto soxInfo = [&](const char* flag) {
        std::string out = RunAndRead(std::string("sox --i ") + flag + " '" + tmp_.File("chime.wav") + "' 2>&1");
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    };
    EXPECT_EQ(soxInfo("-t"), "wav");
    EXPECT_EQ(soxInfo("-r"), std::to_string(rate));
    EXPECT_EQ(soxInfo("-c"), std::to_string(channels));
    EXPECT_EQ(soxInfo("-e"), "Signed Integer PCM");
    const double seconds = std::stod(soxInfo("-D"));
    EXPECT_GT(seconds, 0.3);
    EXPECT_LT(seconds, 2.0);
}

// The desktop backend on a machine without a sound server: every call
// returns promptly, nothing is printed, and the file made for the built-in
// chime is private and gone after a normal exit. Runs in a child process so
// that its temporary folder and standard error are its own.
TEST(DesktopSound, QuietWithoutASoundServerAndTidyAtExit) {
    TempFolder tmp;
    const std::string soundTmp = tmp.File("tmp");
    ASSERT_EQ(mkdir(soundTmp.c_str(), 0700), 0);
    tmp.Write("incoming_req.wav", "not really a wave");
    const std::string errPath = tmp.File("stderr.txt");
    const std::string report = tmp.File("report.txt");

    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TMPDIR", soundTmp.c_str(), 1);
        if (!freopen(errPath.c_str(), "w", stderr) || chdir(tmp.path().c_str()) != 0) _exit(3);
        SetSoundBackend(nullptr);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 5; ++i) {
            SysSoundBackend()->PlayFile(tmp.File("incoming_req.wav"));
            SysSoundBackend()->PlayFile(tmp.File("missing.wav"));
            PlayRequestSound();  // the working-folder file
            size_t size = 0;
            const unsigned char* w = BuiltinRequestWave(&size);
            SysSoundBackend()->PlayWave(w, size);
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // Let the player thread work through what it was given.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        FILE* r = fopen(report.c_str(), "w");
        if (!r) _exit(4);
        std::vector<std::string> made = ListFolder(soundTmp);
        struct stat st;
        fprintf(r, "%zu %o %.3f\n", made.size(),
                made.size() == 1 && stat((soundTmp + "/" + made[0]).c_str(), &st) == 0 ? st.st_mode & 0777 : 0u,
                ms);
        fclose(r);
        exit(0);  // a normal exit, so the exit handlers run
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    FILE* r = fopen(report.c_str(), "r");
    ASSERT_NE(r, nullptr);
    unsigned made = 0, mode = 0;
    double ms = 0;
    ASSERT_EQ(fscanf(r, "%u %o %lf", &made, &mode, &ms), 3);
    fclose(r);
    printf("20 play calls on the desktop backend took %.3f ms in the caller\n", ms);
    EXPECT_EQ(made, 1u) << "one file for the built-in chime, made once";
    EXPECT_EQ(mode, 0600u);
    EXPECT_TRUE(ListFolder(soundTmp).empty()) << "left behind after exit";
    std::string err;
    {
        FILE* e = fopen(errPath.c_str(), "r");
        ASSERT_NE(e, nullptr);
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, e)) > 0) err.append(buf, n);
        fclose(e);
    }
    EXPECT_EQ(err, "");
}

}  // namespace
