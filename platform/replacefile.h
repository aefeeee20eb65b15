// Internal to the engine: replacing a file (the music database, scanner.conf)
// so that a reader never sees a half-written one and two writers never share
// a temporary file.
//
// The new content is written to a temporary file of this writer's own,
// created exclusively beside the target, and renamed over the target once it
// is complete. Two setups cannot take a rename, and get the complete content
// copied over the existing file instead (not atomic for a reader, but the
// only way to update them): a target with a second hard link (a rename would
// leave the other name on the old file), and a target in a folder that
// refuses new files (the temporary file then goes to the spare folder).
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

    // target: the file to update, links already resolved (ReplaceTarget).
    // tempSuffix: the end of the temporary file's name. spareFolder (ends in
    // the separator, may be nullptr): where the temporary file goes when
    // target's folder refuses new files and target exists. Returns the open
    // stream (binary, owned by this object) or nullptr (FAILED_OPEN).
    FILE* Begin(const std::string& target, const char* tempSuffix, const char* spareFolder);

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
