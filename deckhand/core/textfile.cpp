#include "textfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys.h"

std::string DeckhandDataFolder()
{
    char folder[4096];
    if (!SysGetAppDataFolder(folder, sizeof(folder)) || !folder[0])
        return "";
    std::string out = folder;
    if (out.back() != kSysPathSepChar)
        out += kSysPathSepChar;
    return out;
}

bool WriteTextFileAtomically(const std::string& path, const std::string& text, std::string* error, bool* notCreated)
{
    if (notCreated)
        *notCreated = false;
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    std::string target = path;
    std::string resolved;
    if (SysResolvePath(path.c_str(), &resolved))
        target = resolved;
    const std::string tmp = target + ".tmp";
    // A temporary file left by a crash is ours to replace; the new one is
    // made exclusively, so no link planted under that name is followed.
    remove(tmp.c_str());
    FILE* fp = SysCreatePrivateFile(tmp.c_str());
    if (!fp) {
        if (notCreated)
            *notCreated = true;
        return fail("cannot create " + tmp + ": " + strerror(errno));
    }
    bool wrote = fwrite(text.data(), 1, text.size(), fp) == text.size();
    int write_errno = errno;
    bool flushed = fflush(fp) == 0;
    bool closed = fclose(fp) == 0;
    if (!wrote || !flushed || !closed) {
        remove(tmp.c_str());
        return fail("cannot write " + tmp + ": " + strerror(wrote ? errno : write_errno));
    }
    if (!SysSyncPath(tmp.c_str())) {
        int e = errno;
        remove(tmp.c_str());
        return fail("cannot force " + tmp + " to the disk: " + strerror(e));
    }
    if (rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        remove(tmp.c_str());
        return fail("cannot replace " + target + ": " + strerror(e));
    }
    return true;
}

bool ReadTextFile(const std::string& path, std::string* text, bool* missing, size_t limit)
{
    if (missing)
        *missing = false;
    text->clear();
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) {
        if (missing)
            *missing = errno == ENOENT;
        return false;
    }
    char buf[4096];
    size_t n;
    while (text->size() < limit &&
           (n = fread(buf, 1, sizeof(buf) < limit - text->size() ? sizeof(buf) : limit - text->size(), fp)) > 0)
        text->append(buf, n);
    bool ok = !ferror(fp);
    fclose(fp);
    return ok;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}
