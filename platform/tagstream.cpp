#include "tagstream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace {

// Large enough for a tag header, the first audio frames and the tags at
// the end of a file in one read each; small enough that copying it costs
// less than the system calls it saves.
const size_t kWindow = 16384;

// One positioned read, retried when a signal interrupts it; the bytes read
// (short at the end of the file or on an error). A failed read puts its
// errno into *error when that holds none yet.
size_t ReadFully(int fd, char* out, size_t size, long offset, int* error) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, out + done, size - done, (off_t)offset + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && !*error)
            *error = errno;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return done;
}

// Window buffers given back by the streams of this thread: a scan opens
// one stream after another, and a fresh 16 KB block for each costs the
// allocator more (it tidies its small blocks first) than reading the file.
struct WindowPool {
    std::vector<std::vector<char>> spare;
};
thread_local WindowPool windowPool;

std::vector<char> TakeWindow() {
    std::vector<char> w;
    if (!windowPool.spare.empty()) {
        w.swap(windowPool.spare.back());
        windowPool.spare.pop_back();
    }
    w.resize(kWindow);
    return w;
}

void GiveBackWindow(std::vector<char>* w) {
    if (w->capacity() >= kWindow && windowPool.spare.size() < 4) {
        windowPool.spare.emplace_back();
        windowPool.spare.back().swap(*w);
    }
}

}  // namespace

SongFileStream::SongFileStream(const char* path) : path_(path) {
    // Not blocking: a pipe put in place of the file since the walk saw it
    // would otherwise hold the open forever; it is refused below.
    fd_ = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        readError_ = errno;
        return;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd_);
        fd_ = -1;
        return;
    }
    length_ = (long)st.st_size;
}

SongFileStream::~SongFileStream() {
    if (fd_ >= 0)
        close(fd_);
    for (Window& w : windows_)
        GiveBackWindow(&w.bytes);
}

bool SongFileStream::BeginsWithZeros(size_t count) {
    if (fd_ < 0)
        return false;
    // In window-sized steps through the windows, without a buffer of its own.
    char head[4096];
    for (size_t done = 0; done < count;) {
        const size_t step = count - done < sizeof(head) ? count - done : sizeof(head);
        const size_t n = ReadAt((long)done, head, step);
        if (readError_)
            return false;
        for (size_t i = 0; i < n; ++i)
            if (head[i] != 0)
                return false;
        if (n < step)
            break;
        done += n;
    }
    return true;
}

void SongFileStream::ReadAhead() {
    if (fd_ < 0)
        return;
    char probe;
    ReadAt(0, &probe, 1);
    if (length_ > (long)kWindow)
        ReadAt(length_ - 1, &probe, 1);
}

size_t SongFileStream::ReadAt(long offset, char* out, size_t size) {
    if (offset >= length_)
        return 0;
    if ((unsigned long)size > (unsigned long)(length_ - offset))
        size = (size_t)(length_ - offset);
    if (size > kWindow)
        return ReadFully(fd_, out, size, offset, &readError_);  // large reads go straight to the caller
    for (Window& w : windows_) {
        if (offset >= w.at && offset + (long)size <= w.at + (long)w.size) {
            memcpy(out, w.bytes.data() + (offset - w.at), size);
            return size;
        }
    }
    long at = offset;
    Window* w = &windows_[0];
    if (at + (long)kWindow > length_) {
        at = length_ > (long)kWindow ? length_ - (long)kWindow : 0;
        w = &windows_[1];
    }
    if (w->bytes.size() < kWindow)
        w->bytes = TakeWindow();
    w->at = at;
    w->size = ReadFully(fd_, w->bytes.data(), kWindow, at, &readError_);
    if (offset >= w->at + (long)w->size)
        return 0;
    if (offset + (long)size > w->at + (long)w->size)
        size = (size_t)(w->at + (long)w->size - offset);
    memcpy(out, w->bytes.data() + (offset - w->at), size);
    return size;
}

TagLib::FileName SongFileStream::name() const {
    return path_.c_str();
}

TagLib::ByteVector SongFileStream::readBlock(unsigned long length) {
    if (fd_ < 0 || length == 0)
        return TagLib::ByteVector();
    // The library asks for more than the file holds when it wants "the
    // rest", and a crafted file can claim more than 4 GB: the request is cut
    // to what remains after the position and to what one block can hold, so
    // the buffer is always as large as the read that fills it.
    unsigned long remaining = position_ < length_ ? (unsigned long)(length_ - position_) : 0;
    if (length > remaining)
        length = remaining;
    if (length > (unsigned long)std::numeric_limits<unsigned int>::max())
        length = std::numeric_limits<unsigned int>::max();
    if (length == 0)
        return TagLib::ByteVector();
    TagLib::ByteVector block((unsigned int)length);
    size_t n = ReadAt(position_, block.data(), length);
    block.resize((unsigned int)n);
    position_ += (long)n;
    return block;
}

void SongFileStream::writeBlock(const TagLib::ByteVector&) {}

void SongFileStream::insert(const TagLib::ByteVector&, unsigned long, unsigned long) {}

void SongFileStream::removeBlock(unsigned long, unsigned long) {}

bool SongFileStream::readOnly() const {
    return true;
}

bool SongFileStream::isOpen() const {
    return fd_ >= 0;
}

void SongFileStream::seek(long offset, Position p) {
    if (fd_ < 0)
        return;
    long base = p == Beginning ? 0 : p == Current ? position_ : length_;
    long to = base + offset;
    if (to >= 0)
        position_ = to;
}

long SongFileStream::tell() const {
    return position_;
}

long SongFileStream::length() {
    return fd_ >= 0 ? length_ : 0;
}

void SongFileStream::truncate(long) {}
