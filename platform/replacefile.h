// Platform layer: replacing a whole file (a music database, a settings,
// pin or options file) so that a reader never sees a half-written one and
// two writers never share a temporary file. Every program of the suite
// replaces its files through this one writer.
//
// The new content is written to a temporary file of this writer's own,
// created exclusively beside the target (named <target>.<random><suffix>),
// and renamed over the target once it is complete and on the disk; the
// folder is flushed after the rename, so a crash cannot bring the old file
// back. Only that file is ever renamed, so two writers of one file at once
// (threads or processes) each put a complete version in place, the later
// rename wins, and neither leaves a temporary file. Two setups cannot take a
// rename, and get the complete content copied over the existing file instead
// (not atomic for a reader, but the only way to update them; a full or
// failing disk leaves the old content whole, see SysRewriteInPlace): a
// target with a second hard link (a rename would leave the other name on the
// old file), and a target in a folder that refuses new files (the temporary
// file then goes to the spare folder).
//
// Include as "replacefile.h" (target platform_file). Threads: any thread;
// one object serves one thread at a time.
#pragma once

#include <stdio.h>

#include <string>

class FileReplacement {
public:
    enum Result {
        OK = 0,
        FAILED_OPEN,     // no temporary file could be made
        FAILED_WRITE,    // writing, flushing or closing the temporary file failed
        FAILED_REPLACE,  // the rename or the in-place copy failed
    };

    FileReplacement() = default;
    ~FileReplacement() { Abandon(); }
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // target: the file to update, symbolic links already resolved.
    // tempSuffix: the end of the temporary file's name. spareFolder (ends in
    // the separator, may be nullptr): where the temporary file goes when
    // target's folder refuses new files and target exists. mode: the new
    // file's permissions before the umask (0600 for a file only its user may
    // read). Returns the open stream (binary, owned by this object) or
    // nullptr (FAILED_OPEN; error() tells why).
    FILE* Begin(const std::string& target, const char* tempSuffix, const char* spareFolder, unsigned mode = 0666);

    // After the caller wrote everything: flushes, closes and syncs the
    // temporary file (writeFailed: the caller's writes already failed), then
    // renames it over the target or copies it in place. The temporary file is
    // gone afterwards whatever the result.
    Result Commit(bool writeFailed = false);

    // The same for a caller whose writer closed the stream itself (the
    // stream must not be used or closed again).
    Result CommitClosed(bool writeFailed);

    // Drops the temporary file (after a failure of the caller's own).
    void Abandon();

    // The system's reason for the last failure ("" when none is known).
    const std::string& error() const { return error_; }
    // True when the target was (or is to be) rewritten in place.
    bool inPlace() const { return inPlace_; }
    const std::string& tempPath() const { return tempPath_; }

private:
    Result Finish(bool written);

    std::string target_;
    std::string tempPath_;
    std::string error_;
    FILE* fp_ = nullptr;
    bool inPlace_ = false;
};
