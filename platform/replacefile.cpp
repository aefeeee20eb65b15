/*
 * Writes a new version of a file under a unique temporary name and then puts it in place of the
 * target. Begin opens the temporary, the caller writes to the returned stream, and Commit, or
 * CommitClosed when the caller has already closed that stream, hands the outcome to Finish, which
 * syncs the temporary and then renames it over the target or passes it to SysRewriteInPlace.
 * Abandon closes and deletes any temporary that is still open, and Begin calls it first.
 */
#include "replacefile.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "sys.h"
#include "sysfile.h"

namespace {

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind(kSysPathSepChar);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

FILE* FileReplacement::Begin(const std::string& target, const char* tempSuffix, const char* spareFolder, unsigned mode) {
    Abandon();
    target_ = target;
    error_.clear();
    SysFileStatus st;
    const bool exists = SysFileStat(target.c_str(), &st) && st.isRegular;
    SysFileId id;
    // Renaming over a target with several hard links would change only this one name, so such a
    // target goes through SysRewriteInPlace.
    inPlace_ = exists && SysGetFileId(target.c_str(), &id) && id.links > 1;

    fp_ = SysCreateUniqueFile(target + ".", tempSuffix, &tempPath_, mode);
    // The spare folder is joined to the base name with no separator in between, so it must end in
    // one: "/tmp/" and "/a/b.txt" give the prefix "/tmp/b.txt.". A temporary outside the target's
    // folder cannot be renamed over the target, so it also takes the in-place path.
    if (!fp_ && exists && spareFolder && *spareFolder && SysIsPermissionError(errno)) {
        fp_ = SysCreateUniqueFile(std::string(spareFolder) + BaseName(target) + ".", tempSuffix, &tempPath_, mode);
        inPlace_ = fp_ != nullptr;
    }
    if (!fp_) {
        error_ = strerror(errno);
        tempPath_.clear();
    }
    return fp_;
}

FileReplacement::Result FileReplacement::Commit(bool writeFailed) {
    if (!fp_)
        return FAILED_OPEN;
    bool ok = !writeFailed;
    // Only the first failure is recorded in error_.
    if (fflush(fp_) != 0 && ok) {
        ok = false;
        error_ = strerror(errno);
    }
    if (fclose(fp_) != 0 && ok) {
        ok = false;
        error_ = strerror(errno);
    }
    fp_ = nullptr;
    return Finish(ok);
}

FileReplacement::Result FileReplacement::CommitClosed(bool writeFailed) {
    if (tempPath_.empty())
        return FAILED_OPEN;
    // The caller has already closed the stream, so fp_ is dropped without an fclose.
    fp_ = nullptr;
    return Finish(!writeFailed);
}

FileReplacement::Result FileReplacement::Finish(bool ok) {
    // The data reaches the disk before it replaces the old file.
    if (ok && !SysSyncPath(tempPath_.c_str())) {
        ok = false;
        error_ = strerror(errno);
    }
    if (!ok) {
        remove(tempPath_.c_str());
        tempPath_.clear();
        return FAILED_WRITE;
    }
    Result result = OK;
    if (inPlace_) {
        if (!SysRewriteInPlace(tempPath_.c_str(), target_.c_str(), &error_))
            result = FAILED_REPLACE;
        // The temporary is removed whether or not the rewrite succeeded.
        remove(tempPath_.c_str());
    } else if (rename(tempPath_.c_str(), target_.c_str()) != 0) {
        error_ = strerror(errno);
        remove(tempPath_.c_str());
        result = FAILED_REPLACE;
    } else if (!SysSyncFolderOf(target_.c_str())) {
        // Until the folder is on the disk a crash can bring the old file back.
        error_ = std::string("the new file is in place but its folder could not be flushed to the disk: ") +
                 strerror(errno);
        result = FAILED_REPLACE;
    }
    tempPath_.clear();
    return result;
}

void FileReplacement::Abandon() {
    if (fp_) {
        fclose(fp_);
        fp_ = nullptr;
    }
    if (!tempPath_.empty()) {
        remove(tempPath_.c_str());
        tempPath_.clear();
    }
}
