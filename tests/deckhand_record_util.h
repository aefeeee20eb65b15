// Helpers of the request record's tests: the rows of a record file as
// Python's csv module reads them, and a small tmpfs of the test's own that
// can be filled up.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include <string>
#include <vector>

namespace recordtest {

inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

inline std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

// The rows of the CSV file at path as Python's csv module reads it (UTF-8,
// strict: a byte that is not UTF-8 fails the read). *error gets Python's
// complaint, if any.
inline std::vector<std::vector<std::string>> PythonCsvRows(const std::string& path, std::string* error)
{
    std::vector<std::vector<std::string>> rows;
    std::string cmd =
        "python3 -c 'import csv,sys\n"
        "with open(sys.argv[1], newline=\"\", encoding=\"utf-8\", errors=\"strict\") as f:\n"
        "    for row in csv.reader(f, strict=True):\n"
        "        print(\" \".join(\"x\" + c.encode(\"utf-8\").hex() for c in row))\n' '" +
        path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        *error = "python3 did not start";
        return rows;
    }
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    if (status != 0) {
        *error = out;
        return rows;
    }
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        std::vector<std::string> row;
        size_t f = 0;
        while (f < line.size()) {
            size_t sp = line.find(' ', f);
            std::string field = line.substr(f, sp == std::string::npos ? std::string::npos : sp - f);
            row.push_back(Unhex(field.substr(1)));
            f = sp == std::string::npos ? line.size() : sp + 1;
        }
        rows.push_back(row);
    }
    return rows;
}

// A tmpfs of size bytes mounted on folder (which must exist) while this
// object lives. ok() is false (with why()) when it cannot be mounted.
class SmallTmpfs {
public:
    SmallTmpfs(const std::string& folder, size_t size) : folder_(folder)
    {
        std::string options = "size=" + std::to_string(size) + ",mode=0700";
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_)
            why_ = strerror(errno);
    }
    ~SmallTmpfs()
    {
        if (mounted_)
            umount2(folder_.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }

    // Fills the file system up with a file named name; true when it is full.
    bool Fill(const std::string& name)
    {
        FILE* f = fopen((folder_ + "/" + name).c_str(), "wb");
        if (!f)
            return false;
        std::string block(4096, 'x');
        while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
        }
        // Single bytes until not one more fits.
        while (fputc('x', f) != EOF && fflush(f) == 0) {
        }
        fclose(f);
        return true;
    }

private:
    std::string folder_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace recordtest
