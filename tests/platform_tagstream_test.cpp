// The scanner's own song stream against the tag library's file stream: the
// same bytes for every read and seek, and the same tags and lengths from
// real files made by the real encoders, including the awkward ones (tags
// larger than the read window, tags only at the end, cut-off files).

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <taglib/fileref.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>

#include "audio_fixture.h"
#include "tagstream.h"

namespace {

class TempFolder {
public:
    TempFolder() {
        char tmpl[] = "/tmp/tagstream-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool WriteBytes(const std::string& path, const std::string& bytes) {
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    return fclose(fp) == 0 && ok;
}

std::string ReadBytes(const std::string& path) {
    std::string bytes;
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp)
        return bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        bytes.append(buf, n);
    fclose(fp);
    return bytes;
}

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = (char)(gen() & 0xFF);
    return bytes;
}

// Everything the scanner and a reader of the tags could see of a file.
std::string Describe(TagLib::FileRef& ref) {
    if (ref.isNull())
        return "null";
    std::string text;
    if (TagLib::AudioProperties* props = ref.audioProperties())
        text += "length=" + std::to_string(props->length()) + " ms=" + std::to_string(props->lengthInMilliseconds()) +
                " bitrate=" + std::to_string(props->bitrate()) + " rate=" + std::to_string(props->sampleRate()) +
                " channels=" + std::to_string(props->channels()) + "\n";
    else
        text += "no properties\n";
    text += ref.file()->properties().toString().to8Bit(true);
    return text;
}

}  // namespace

// Every read and seek of a random walk over files around the window's size
// gives the bytes and positions of the library's own stream.
TEST(SongFileStream, ReadsAndSeeksLikeTheLibrarysStream) {
    TempFolder tmp;
    const size_t sizes[] = {0, 1, 10, 4095, 16384, 16385, 50000, 200003};
    for (size_t size : sizes) {
        SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
        std::string path = tmp / ("data" + std::to_string(size) + ".bin");
        ASSERT_TRUE(WriteBytes(path, RandomBytes(size, (unsigned)size + 1)));
        TagLib::FileStream theirs(path.c_str(), true);
        SongFileStream ours(path.c_str());
        ASSERT_TRUE(theirs.isOpen());
        ASSERT_TRUE(ours.isOpen());
        ASSERT_EQ(ours.length(), theirs.length());
        std::mt19937 gen(7);
        const long lengths[] = {0, 1, 3, 4, 10, 128, 1024, 4096, 16383, 16384, 16385, 70000, 1 << 20};
        for (int step = 0; step < 3000; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            switch (gen() % 4) {
            case 0: {
                long to = (long)(gen() % (size + 2000)) - 1000;
                theirs.seek(to, TagLib::IOStream::Beginning);
                ours.seek(to, TagLib::IOStream::Beginning);
                break;
            }
            case 1: {
                long by = (long)(gen() % 40000) - 20000;
                theirs.seek(by, TagLib::IOStream::Current);
                ours.seek(by, TagLib::IOStream::Current);
                break;
            }
            case 2: {
                long back = -(long)(gen() % 20000);
                if (gen() % 8 == 0)
                    back = (long)(gen() % 100);  // past the end
                theirs.seek(back, TagLib::IOStream::End);
                ours.seek(back, TagLib::IOStream::End);
                break;
            }
            default: {
                unsigned long n = (unsigned long)lengths[gen() % (sizeof(lengths) / sizeof(lengths[0]))];
                ASSERT_EQ(ours.readBlock(n), theirs.readBlock(n)) << "read of " << n << " at " << theirs.tell();
                break;
            }
            }
            ASSERT_EQ(ours.tell(), theirs.tell());
        }
    }
}

TEST(SongFileStream, MissingFileOrFolderIsNotOpen) {
    TempFolder tmp;
    SongFileStream missing((tmp / "missing.mp3").c_str());
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(missing.readBlock(10).size(), 0u);
    EXPECT_EQ(missing.length(), 0);
    SongFileStream folder((tmp / "").c_str());
    EXPECT_FALSE(folder.isOpen());
    EXPECT_FALSE(folder.BeginsWithZeros(4096));
}

TEST(SongFileStream, ZeroTestLooksAtTheFirstBytesOnly) {
    TempFolder tmp;
    struct Case {
        const char* what;
        std::string bytes;
        bool zeros;
    } cases[] = {
        {"empty file", "", true},
        {"short, all zero", std::string(100, '\0'), true},
        {"exactly the test's size", std::string(4096, '\0'), true},
        {"zeros, then music after the tested bytes", std::string(4096, '\0') + "ID3", true},
        {"last tested byte set", std::string(4095, '\0') + "x" + std::string(10, '\0'), false},
        {"first byte set", "I" + std::string(8000, '\0'), false},
    };
    for (const Case& c : cases) {
        std::string path = tmp / "song.mp3";
        ASSERT_TRUE(WriteBytes(path, c.bytes));
        SongFileStream file(path.c_str());
        file.seek(2);
        EXPECT_EQ(file.BeginsWithZeros(4096), c.zeros) << c.what;
        EXPECT_EQ(file.tell(), 2) << c.what << ": the position moved";
    }
}

// A crafted file (sparse, a few bytes on disk) can make the tag library ask
// for more than 4 GB at once: the block read is never larger than the buffer
// it is read into, and the bytes are the file's.
TEST(SongFileStream, ReadsOfMoreThanFourGigabytesStayInTheirBuffer) {
    TempFolder tmp;
    const long long size = (1LL << 32) + 4096;
    std::string path = tmp / "huge.mpc";
    {
        FILE* fp = fopen(path.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fputs("MPCKhead", fp);
        ASSERT_EQ(fseeko(fp, (off_t)(size - 4), SEEK_SET), 0);
        fputs("tail", fp);
        ASSERT_EQ(fclose(fp), 0);
    }
    const unsigned long most = std::numeric_limits<unsigned int>::max();
    struct Case {
        const char* what;
        long at;
        unsigned long asked;
        unsigned long expected;
        std::string begins;
    } cases[] = {
        // One read of this size only: faulting in 4 GB of buffer takes seconds.
        {"far more than the file holds, from the start", 0, ~0UL, most, "MPCKhead"},
        {"the rest of the file near its end", (long)(size - 8), (unsigned long)size, 8, std::string(4, '\0') + "tail"},
        {"past the end", (long)size + 1, (unsigned long)size, 0, ""},
    };
    for (const Case& c : cases) {
        SongFileStream file(path.c_str());
        ASSERT_TRUE(file.isOpen());
        file.seek(c.at);
        TagLib::ByteVector block = file.readBlock(c.asked);
        ASSERT_EQ(block.size(), c.expected) << c.what;
        EXPECT_EQ(std::string(block.data(), std::min<size_t>(block.size(), c.begins.size())), c.begins) << c.what;
        EXPECT_EQ(file.tell(), c.at + (long)c.expected) << c.what;
    }
}

// The tags and lengths read through the stream are those read through the
// library's own, for files of every kind the encoders make.
TEST(SongFileStream, TagsAreTheLibrarysOwnOnRealFiles) {
    TempFolder tmp;
    const std::string wav = tmp / "tone.wav";
    const std::string picture = tmp / "cover.png";
    ASSERT_TRUE(RunAudioTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "12", "sine",
                                 "300-900"}));
    // A real picture of some tens of KB: larger than the stream's window.
    ASSERT_TRUE(RunAudioTool({"sox", wav, "-n", "spectrogram", "-x", "600", "-y", "400", "-o", picture}));
    struct stat st;
    ASSERT_EQ(stat(picture.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 16384);
    const std::string longText(70000, 'L');

    struct Made {
        std::string name;
        std::vector<std::string> command;  // the output path is added last
    };
    std::vector<Made> made = {
        {"v2only.mp3", {"lame", "--quiet", "--id3v2-only", "--tt", "Title 2", "--ta", "Artist", "--tl", "Album", wav}},
        {"v1only.mp3", {"lame", "--quiet", "--id3v1-only", "--tt", "Title 1", "--ta", "Artist", "--tg", "Rock", wav}},
        {"both.mp3", {"lame", "--quiet", "--add-id3v2", "--tt", "Both", "--ta", "Artist", "--tl", "Album", wav}},
        {"picture.mp3", {"lame", "--quiet", "--ti", picture, "--tt", "With cover", "--ta", "Artist", wav}},
        {"vbr.mp3", {"lame", "--quiet", "-V", "2", "--tt", "Variable", wav}},
        {"plain.flac", {"flac", "-s", "-f", "-T", "TITLE=Flac", "-T", "ARTIST=Someone", wav, "-o"}},
        {"picture.flac", {"flac", "-s", "-f", "--picture=" + picture, "-T", "TITLE=Cover", wav, "-o"}},
        {"plain.ogg", {"oggenc", "-Q", "-t", "Vorbis", "-a", "Someone", "-G", "Jazz", wav, "-o"}},
        // A comment header spread over many pages.
        {"longtag.ogg", {"oggenc", "-Q", "-t", "Long", "-c", "COMMENT=" + longText, wav, "-o"}},
    };
    std::vector<std::string> files;
    for (Made& m : made) {
        std::string out = tmp / m.name;
        std::vector<std::string> command = m.command;
        command.push_back(out);
        ASSERT_TRUE(RunAudioTool(command)) << m.name;
        files.push_back(out);
    }
    // Cut-off copies: the audio or the tag ends early.
    for (const char* name : {"v2only.mp3", "picture.flac", "longtag.ogg", "picture.mp3"}) {
        std::string whole = ReadBytes(tmp / name);
        for (size_t keep : {whole.size() / 2, (size_t)20000, (size_t)300}) {
            std::string cut = tmp / ("cut" + std::to_string(keep) + "-" + name);
            ASSERT_TRUE(WriteBytes(cut, whole.substr(0, keep)));
            files.push_back(cut);
        }
    }
    ASSERT_TRUE(WriteBytes(tmp / "garbage.mp3", RandomBytes(30000, 3)));
    ASSERT_TRUE(WriteBytes(tmp / "empty.ogg", ""));
    files.push_back(tmp / "garbage.mp3");
    files.push_back(tmp / "empty.ogg");

    for (const std::string& path : files) {
        TagLib::FileRef theirs(path.c_str(), true, TagLib::AudioProperties::Average);
        SongFileStream stream(path.c_str());
        TagLib::FileRef ours(&stream, true, TagLib::AudioProperties::Average);
        EXPECT_EQ(Describe(ours), Describe(theirs)) << path;
    }
    // The awkward files are what they should be: the picture made the tag
    // larger than a window, and the long comment was read whole.
    TagLib::FileRef longOgg((tmp / "longtag.ogg").c_str());
    ASSERT_FALSE(longOgg.isNull());
    EXPECT_EQ(longOgg.file()->properties()["COMMENT"].toString().size(), longText.size());
    EXPECT_GT(ReadBytes(tmp / "picture.mp3").size(), ReadBytes(tmp / "both.mp3").size() + 16384);
}
