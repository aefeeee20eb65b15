// Platform layer: a record file that only grows, one whole record per
// append, so that a crash or a kill loses nothing that was appended and a
// power cut nothing that was synced. POSIX on Linux; a Windows build
// replaces this file and appendfile.cpp.
//
// Include as "appendfile.h" (target platform_append).
//
// Threads: one SysAppendFile is used by one thread at a time (its owner
// serialises access); different files are independent.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct SysAppendFile {
    int fd = -1;
};

// Opens path for appending, creating it readable and writable by the user
// only (mode 0600) when missing. *created (when given) tells whether this
// call made the file. false with the system's reason in *error (when given).
// The descriptor is not inherited by programs started later.
bool SysAppendOpen(const char* path, SysAppendFile* file, bool* created, std::string* error);

// Appends size bytes at the end of the file in one write, never through a
// buffer of this process: once it returns true the bytes survive the
// process. A write that the file system refuses part of the way (full) is
// taken back, so the file never ends in half a record. false with the
// reason in *error (when given).
bool SysAppend(SysAppendFile* file, const void* data, size_t size, std::string* error);

// Forces what was appended to the disk. false with the reason.
bool SysAppendSync(SysAppendFile* file, std::string* error);

// The file's size now, or -1.
int64_t SysAppendSize(SysAppendFile* file);

// Closes the file; safe on a file that is not open.
void SysAppendClose(SysAppendFile* file);

// Makes the folder path readable by the user only (mode 0700), and any
// missing parents as the system's defaults have them. true when it exists
// as a folder afterwards; a folder that was there keeps its mode.
bool SysMakePrivateFolder(const char* path);
