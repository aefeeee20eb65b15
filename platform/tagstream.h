// Platform layer: a read-only stream over one song file for the tag
// library, in place of the library's own file stream.
//
// Why: the library's stream opens the file for writing when it may, and
// asks the system for the file's length (three seeks) before every read;
// on a library of 100,000 songs that is most of the system's work in a
// first scan. This stream opens the file read-only, takes the length once,
// and serves the library's many small reads from one window of the file
// read with a single positioned read. What the library parses is the same
// bytes, so the tags and lengths read are the same.
//
// Include as "tagstream.h" (target platform_tagstream).
//
// Threads: one stream is used by one thread at a time; any number of
// streams may be open at once.
#pragma once

#include <taglib/tiostream.h>

#include <string>
#include <vector>

class SongFileStream : public TagLib::IOStream {
public:
    // Opens path for reading. isOpen() is false when it cannot be opened
    // (missing, no access, not a plain file the system can read).
    explicit SongFileStream(const char* path);
    ~SongFileStream() override;

    // True when the first min(count, length) bytes of the open file are all
    // zero (so also for an empty file); false when it is not open or the
    // read fails (see readError). Leaves the position where it was.
    bool BeginsWithZeros(size_t count);

    // The system's error number of the first read that failed, or of the
    // open when it failed (0: none). A failing disk or share answers a read
    // with EIO; what the tag library then saw is not the file.
    int readError() const { return readError_; }

    // Reads the start and the end of the file into memory at once, where
    // the library looks for tags and the length: on a share each later read
    // would cost a round trip, and this call can be made on a thread that
    // waits for the share while others parse.
    void ReadAhead();

    TagLib::FileName name() const override;
    TagLib::ByteVector readBlock(unsigned long length) override;
    // A song is never changed through this stream: the writes do nothing.
    void writeBlock(const TagLib::ByteVector& data) override;
    void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
    void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
    bool readOnly() const override;
    bool isOpen() const override;
    // As a file seek: a position before the start is refused (the position
    // stays), one past the end reads nothing.
    void seek(long offset, Position p = Beginning) override;
    long tell() const override;
    // The file's length when it was opened.
    long length() override;
    void truncate(long length) override;

private:
    // Copies up to size bytes at offset into out through the window;
    // returns the number copied (short at the end of the file or on a
    // read error).
    size_t ReadAt(long offset, char* out, size_t size);

    std::string path_;
    int fd_ = -1;
    int readError_ = 0;
    long length_ = 0;
    long position_ = 0;
    // Two windows: one that ends at the file's end (the tags there are read
    // backwards in small steps) and one for everything before it.
    struct Window {
        std::vector<char> bytes;
        long at = 0;
        size_t size = 0;  // valid bytes
    };
    Window windows_[2];
};
