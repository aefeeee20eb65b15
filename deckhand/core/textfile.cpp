/*
 * Finds Deckhand's folders and replaces, creates, reads and splits small text files.
 * WriteTextFileAtomically resolves a symbolic link first, then writes through FileReplacement and
 * maps its outcome to a message. CreateTextFileAtomically writes a private temporary file through
 * WritePrivateTemp and then places it under a name that must not exist yet. ReadTextFile and
 * SplitLines read such a file back as lines.
 */
#include "textfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "replacefile.h"
#include "sys.h"
#include "sysfile.h"

std::string UserAppDataFolder()
{
    // A path longer than this buffer makes the call fail, and the result is then "", the current
    // folder.
    char folder[4096];
    if (!SysGetAppDataFolder(folder, sizeof(folder)) || !folder[0])
        return "";
    std::string out = folder;
    // Callers append file names directly, so the separator is added once: "/home/u/.config"
    // becomes "/home/u/.config/", and a path that already ends in one stays as it is.
    if (out.back() != kSysPathSepChar)
        out += kSysPathSepChar;
    return out;
}

std::string DeckhandDataFolder()
{
    std::string root = UserAppDataFolder();
    // Without this check the result would be the relative "Lumacast/deckhand/" rather than the
    // documented "".
    if (root.empty())
        return "";
    return root + "Lumacast" + kSysPathSepChar + "deckhand" + kSysPathSepChar;
}

namespace {

// Writes text to a new temporary file of this writer's own beside path (a
// random part in its name, created exclusively, readable by the user only)
// and forces it to the disk. Its name goes to *tmp. false with the reason
// (and no temporary file left) on failure.
bool WritePrivateTemp(const std::string& path, std::string* tmp, const std::string& text, std::string* why)
{
    FILE* fp = SysCreateUniqueFile(path + ".", ".tmp", tmp, 0600);
    if (!fp) {
        *why = "cannot create a temporary file beside " + path + ": " + strerror(errno);
        return false;
    }
    bool wrote = fwrite(text.data(), 1, text.size(), fp) == text.size();
    // fflush and fclose may change errno, so the reason for a short write is saved before they
    // run.
    int write_errno = errno;
    bool flushed = fflush(fp) == 0;
    bool closed = fclose(fp) == 0;
    if (!wrote || !flushed || !closed) {
        *why = "cannot write " + *tmp + ": " + strerror(wrote ? errno : write_errno);
        remove(tmp->c_str());
        return false;
    }
    if (!SysSyncPath(tmp->c_str())) {
        *why = "cannot force " + *tmp + " to the disk: " + strerror(errno);
        remove(tmp->c_str());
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
    // When the path cannot be resolved, the path as given is written.
    if (SysResolvePath(path.c_str(), &resolved))
        target = resolved;
    // A temporary file of this writer's own: two Deckhands saving at once
    // never write into each other's file.
    FileReplacement file;
    FILE* fp = file.Begin(target, ".tmp", nullptr, 0600);
    if (!fp) {
        if (notCreated)
            *notCreated = true;
        return fail("cannot create a temporary file beside " + target + ": " + file.error());
    }
    const bool wrote = fwrite(text.data(), 1, text.size(), fp) == text.size();
    // The reason is taken now, before Commit's own calls can change errno.
    const std::string writeError = wrote ? "" : strerror(errno);
    // Commit is told whether the write fell short, and a short write ends in its default case.
    switch (file.Commit(!wrote)) {
    case FileReplacement::OK:
        return true;
    case FileReplacement::FAILED_REPLACE:
        return fail("cannot replace " + target + ": " + file.error());
    default: {
        // A failed write names its own reason first; otherwise Commit's reason is used, and with
        // neither the message ends after the target.
        const std::string why = !writeError.empty() ? writeError : file.error();
        return fail("cannot write " + target + (why.empty() ? "" : ": " + why));
    }
    }
}

bool CreateTextFileAtomically(const std::string& path, const std::string& text, std::string* error, bool* existed)
{
    if (existed)
        *existed = false;
    std::string tmp;
    std::string why;
    if (!WritePrivateTemp(path, &tmp, text, &why)) {
        if (error)
            *error = why;
        return false;
    }
    if (!SysPlaceNewFile(tmp.c_str(), path.c_str())) {
        // Kept before remove, which may change errno; EEXIST is what tells the caller that
        // something already had the name.
        int e = errno;
        remove(tmp.c_str());
        if (existed)
            *existed = e == EEXIST;
        if (error)
            *error = "cannot create " + path + ": " + strerror(e);
        return false;
    }
    // Until the folder is on the disk a crash can lose the new name.
    if (!SysSyncFolderOf(path.c_str()) && error)
        *error = "cannot flush the folder of " + path + " to the disk: " + strerror(errno);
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
    // Empty text gives no lines; "a\r\nb" gives "a" and "b"; "a\n" gives only "a"; "\n\n" gives
    // two empty lines.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        // When no '\n' was found, pos moves past the end and the loop stops.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}
