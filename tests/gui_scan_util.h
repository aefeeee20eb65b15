// Helpers of the scanner window tests: a small music library of real audio
// files, and a look into the scan cache.
#pragma once

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "audio_fixture.h"
#include "cache_rows.h"
#include "gui_test_util.h"

namespace guitest {

// Three real audio files in three folder levels, and one file that is no music.
inline void MakeLibrary(const std::string& root) {
    mkdir(root.c_str(), 0755);
    mkdir((root + "/sub").c_str(), 0755);
    mkdir((root + "/sub/deeper").c_str(), 0755);
    std::string err;
    AudioTags tags;
    tags.artist = "Tester";
    tags.title = "One";
    ASSERT_TRUE(MakeAudioFixture(root + "/one.mp3", AudioFormat::Mp3, tags, 2, &err)) << err;
    tags.title = "Two";
    ASSERT_TRUE(MakeAudioFixture(root + "/sub/two.flac", AudioFormat::Flac, tags, 1, &err)) << err;
    tags.title = "Three";
    ASSERT_TRUE(MakeAudioFixture(root + "/sub/deeper/three.ogg", AudioFormat::Ogg, tags, 1, &err)) << err;
    WriteFile(root + "/sub/notes.txt", "not music");
}

}  // namespace guitest
