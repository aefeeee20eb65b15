// A small file system of the tests' own for full-disk tests: a tmpfs of a
// given size mounted on a fresh folder, unmounted and removed when the
// object goes. Needs the right to mount (the tests run as root); ok() is
// false otherwise and the test skips.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

class SmallDisk {
public:
    explicit SmallDisk(size_t kilobytes) {
        char templ[] = "/tmp/small_disk_XXXXXX";
        if (!mkdtemp(templ)) abort();
        path_ = templ;
        const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0777";
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_ && umount2(path_.c_str(), MNT_DETACH) != 0) perror("umount");
        rmdir(path_.c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ok() const { return mounted_; }

    // Gives the disk a new size (the content stays): frees room on a full
    // disk without touching its files.
    bool Resize(size_t kilobytes) const {
        const std::string options = "size=" + std::to_string(kilobytes) + "k";
        return mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
    }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

    // Writes content to name; false when the disk refuses any of it.
    bool Write(const std::string& name, const std::string& content) const {
        FILE* f = fopen(File(name).c_str(), "wb");
        if (!f) return false;
        bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
        return fclose(f) == 0 && ok;
    }

    // Fills the disk with a file named name until a write fails: what is
    // left afterwards is less than one block.
    void Fill(const std::string& name) const {
        FILE* f = fopen(File(name).c_str(), "wb");
        if (!f) return;
        setvbuf(f, nullptr, _IONBF, 0);
        const char block[4096] = {0};
        while (fwrite(block, 1, sizeof block, f) == sizeof block) {}
        while (fwrite(block, 1, 1, f) == 1) {}
        fclose(f);
    }

private:
    std::string path_;
    bool mounted_ = false;
};
