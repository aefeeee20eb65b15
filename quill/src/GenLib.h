// General helpers: the recursive lock, the thread starter (threads.h), text
// and path helpers, the word splitter, the folder reader, the per-user data
// folder and a thread-safe local-time conversion.
//
// Include as "GenLib.h" (target quill_support publishes quill/src, platform/
// and the source root).
//
// Texts are 8-bit zero-terminated strings; paths are at most 259 characters
// (260-byte buffers, GENLIB_MAX_PATH).
//
// Names shared with the C library: glibc has its own POSIX strtok_r, and
// newer glibc versions have strlcpy and strlcat. Ours live in namespace
// quill so they never clash with or replace the system's: call
// quill::strlcpy, quill::strlcat and quill::strtok_r. Everything else here is
// global.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "memleak.h"
#include "sys.h"
#include "threads.h"

#define GENLIB_MAX_PATH 260

// ---- Locks -----------------------------------------------------------------

// A recursive lock that records its holder. owner and depth are bookkeeping
// for a debugger; no code decides anything from them. Every Lock is paired
// with exactly one Unlock on the same thread. Not copyable.
class RecursiveLock {
public:
    RecursiveLock();
    ~RecursiveLock();
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    // Blocks until the lock is free or already held by this thread.
    void Lock();
    void Unlock();

    uint32_t owner;   // kernel thread id of the holder, 0 when free
    int32_t depth;    // times the holder has entered, 0 when free

private:
    SysRecursiveMutex section;
};

// The process-wide lock (socket start-up and shutdown, SafeLocalTime). Made
// on first call, safe from any thread, and never destroyed, so it stays
// usable from static destructors at exit.
RecursiveLock* GlobalLibLock();

// ---- Texts -----------------------------------------------------------------

// Removes, in place, every leading and trailing character found in set.
// Returns text.
char* strtrim(char* text, const char* set);

// Replaces, in place, each occurrence of find by repl, searching on behind
// each inserted replacement. Stops, silently, before a replacement that would
// not fit in size bytes with the terminator. Returns the number made. An
// empty find makes none.
int strreplace(char* buf, size_t size, const char* find, const char* repl);

// Position of "#include" (any letter case) in line, or nullptr.
const char* FindIncludeDirective(const char* line);
char* FindIncludeDirective(char* line);

namespace quill {

// BSD strlcpy: copies at most size-1 bytes, terminates when size > 0,
// returns strlen(src).
size_t strlcpy(char* dst, const char* src, size_t size);

// BSD strlcat: appends so the result has at most size-1 bytes, terminated;
// returns the length the full result would have had. With no terminator in
// the first size bytes of dst it writes nothing and returns size+strlen(src).
size_t strlcat(char* dst, const char* src, size_t size);

// Re-entrant tokenizer. Starts at text, or at *pos when text is nullptr;
// skips leading delimiters; returns the next token (terminated in place) or
// nullptr when none is left. Once it returned nullptr, further calls with
// nullptr keep returning nullptr.
char* strtok_r(char* text, const char* delims, char** pos);

}  // namespace quill

// Splits a private copy of a text at a separator character. A run of
// separators counts as one; leading separators are skipped; a text ending in
// the separator gets one more, empty, token at the end. So "Main" split at
// '/' gives 1 token, "a//b" gives 2, "/a/" gives 2 ("a" and ""), "" none.
// One object, one thread.
class StrTokenizer {
public:
    StrTokenizer(const char* text, char separator);
    ~StrTokenizer();
    StrTokenizer(const StrTokenizer&) = delete;
    StrTokenizer& operator=(const StrTokenizer&) = delete;

    int TokenCount() const;

    // Token number n, counting from 1; nullptr outside 1..TokenCount(). The
    // text stays owned by the tokenizer.
    const char* GetToken(int n) const;

    // Tokens first..last (1-based, inclusive; first 0 counts as 1, last is
    // clamped to the count) joined by the separator, as a new tracked text
    // the caller releases with zfree. An empty range gives "". nullptr only
    // when the heap refuses.
    char* JoinTokens(int first, int last) const;

private:
    char* copy;            // from the C heap, cut in place
    char separator;
    char separatorText[2];
    int count;
    char** tokens;         // tracked array of pointers into copy
};

// ---- Folders ---------------------------------------------------------------

// The scanners' per-user data folder: the application-data folder (see
// SysGetAppDataFolder), else the user profile folder, else the running
// program's folder, followed by "Lumacast" and a final separator. Creates the
// folder when missing; a failure to create is not reported (it shows later,
// when files in it cannot be opened). Returns a new tracked text the caller
// releases with zfree; nullptr only when the heap refuses.
char* GetUserConfigFolder();

// Lists a folder's entries, "." and ".." included, one name per Read.
// Open (folder) ends any earlier listing and returns false for an empty or
// missing path, else true; nothing on disk is touched until the first Read.
// Read (buffer of GENLIB_MAX_PATH bytes) returns true with the next name, or
// false at the end; a folder that cannot be listed reads as empty. Close ends
// the listing; the reader can be opened again. The destructor closes.
// A path with or without a final separator lists the same entries.
// One object, one thread.
class DirReader {
public:
    DirReader();
    ~DirReader();
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;

    bool Open(const char* folder);
    bool Read(char* name);
    void Close();

private:
    char* pattern;           // folder + separator + "*"; after the first Read
                             // only the folder with its final separator
    SysDirSearch* search;
    bool started;
};

// ---- Time ------------------------------------------------------------------

// Converts *t (seconds since 1970) to local time in *out under
// GlobalLibLock. Returns out, or nullptr (taking no lock) when either
// argument is missing or the time cannot be converted. Any thread.
struct tm* SafeLocalTime(const int64_t* t, struct tm* out);
