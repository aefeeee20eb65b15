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

namespace {

// Writes text to tmp as a new file readable by the user only and forces it
// to the disk. false with the reason (and no tmp left) on failure.
bool WritePrivateTemp(const std::string& tmp, const std::string& text, std::string* why, bool* notCreated)
{
    // A temporary file left by a crash is ours to replace; the new one is
    // made exclusively, so no link planted under that name is followed.
    remove(tmp.c_str());
    FILE* fp = SysCreatePrivateFile(tmp.c_str());
    if (!fp) {
        if (notCreated)
            *notCreated = true;
        *why = "cannot create " + tmp + ": " + strerror(errno);
        return false;
    }
    bool wrote = fwrite(text.data(), 1, text.size(), fp) == text.size();
    int write_errno = errno;
    bool flushed = fflush(fp) == 0;
    bool closed = fclose(fp) == 0;
    if (!wrote || !flushed || !closed) {
        *why = "cannot write " + tmp + ": " + strerror(wrote ? errno : write_errno);
        remove(tmp.c_str());
        return false;
    }
    if (!SysSyncPath(tmp.c_str())) {
        *why = "cannot force " + tmp + " to the disk: " + strerror(errno);
        remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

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
    std::string why;
    if (!WritePrivateTemp(tmp, text, &why, notCreated))
        return fail(why);
    if (rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        remove(tmp.c_str());
        return fail("cannot replace " + target + ": " + strerror(e));
    }
    return true;
}

bool CreateTextFileAtomically(const std::string& path, const std::string& text, std::string* error, bool* existed)
{
    if (existed)
        *existed = false;
    const std::string tmp = path + ".tmp";
    std::string why;
    if (!WritePrivateTemp(tmp, text, &why, nullptr)) {
        if (error)
            *error = why;
        return false;
    }
    if (!SysPlaceNewFile(tmp.c_str(), path.c_str())) {
        int e = errno;
        remove(tmp.c_str());
        if (existed)
            *existed = e == EEXIST;
        if (error)
            *error = "cannot create " + path + ": " + strerror(e);
        return false;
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
