/*
 * Implements the GenLib.h helpers over the Sys platform calls and the tracked allocator.
 * RecursiveLock updates its owner and depth bookkeeping only while it holds the mutex. The text
 * helpers work in place inside caller buffers. StrTokenizer cuts a private strdup copy and keeps a
 * tracked array of pointers into it. DirReader builds its search pattern at Open but opens the
 * folder only on the first Read. SafeLocalTime runs the platform conversion under the process-wide
 * lock.
 */
#include "GenLib.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

// ---- Locks -----------------------------------------------------------------

RecursiveLock::RecursiveLock() : owner(0), depth(0) {
    SysMutexInit(&section);
}

RecursiveLock::~RecursiveLock() {
    SysMutexDestroy(&section);
}

void RecursiveLock::Lock() {
    SysMutexEnter(&section);
    // Written after entering, so only the holder ever writes the bookkeeping.
    owner = SysCurrentThreadId();
    // Unsigned arithmetic: a wrap past the largest value must not be
    // undefined behaviour; it is folded back to 1.
    int32_t d = static_cast<int32_t>(static_cast<uint32_t>(depth) + 1u);
    depth = d > 0 ? d : 1;
}

void RecursiveLock::Unlock() {
    // Unsigned subtraction, so an unbalanced Unlock at depth 0 wraps without undefined behaviour;
    // the check below resets it to the free state.
    int32_t d = static_cast<int32_t>(static_cast<uint32_t>(depth) - 1u);
    depth = d;
    if (d <= 0) {
        depth = 0;
        owner = 0;
    }
    // The mutex is left last, so the next thread to enter finds owner and depth already cleared.
    SysMutexLeave(&section);
}

RecursiveLock* GlobalLibLock() {
    // Never destroyed: sockets may still be shut down by static destructors.
    static RecursiveLock* lock = new RecursiveLock;
    return lock;
}

// ---- Texts -----------------------------------------------------------------

char* strtrim(char* text, const char* set) {
    if (!text || !set) return text;
    size_t lead = strspn(text, set);
    // The tail moves with its terminator: "  ab  " with set " " first becomes "ab  ", then the
    // loop cuts it to "ab"; a text made only of set characters ends as "".
    if (lead) memmove(text, text + lead, strlen(text + lead) + 1);
    size_t n = strlen(text);
    while (n > 0 && strchr(set, text[n - 1])) text[--n] = '\0';
    return text;
}

int strreplace(char* buf, size_t size, const char* find, const char* repl) {
    if (!buf || !find || !repl || !*find) return 0;
    size_t findLen = strlen(find);
    size_t replLen = strlen(repl);
    size_t total = strlen(buf);
    int count = 0;
    char* at = buf;
    while ((at = strstr(at, find)) != nullptr) {
        // The room check counts the terminator: "aXb" in 6 bytes, with find "X" and repl "YYY",
        // needs 3-1+3+1 = 6 bytes and becomes "aYYYb".
        if (total - findLen + replLen + 1 > size) break;
        // Move the tail (with its terminator) to its new place, then put the
        // replacement in.
        memmove(at + replLen, at + findLen, strlen(at + findLen) + 1);
        memcpy(at, repl, replLen);
        total = total - findLen + replLen;
        // The search resumes after the inserted text, so a repl that contains find is not matched
        // again.
        at += replLen;
        count++;
    }
    return count;
}

const char* FindIncludeDirective(const char* line) {
    if (!line) return nullptr;
    for (const char* p = line; *p; p++) {
        // Any position in the line matches, not only its start; strncasecmp stops at the
        // terminator, so a short tail is not overrun.
        if (*p == '#' && strncasecmp(p, "#include", 8) == 0) return p;
    }
    return nullptr;
}

char* FindIncludeDirective(char* line) {
    return const_cast<char*>(FindIncludeDirective(static_cast<const char*>(line)));
}

namespace quill {

size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t n = strlen(src);
    if (size > 0) {
        // "hello" into 4 bytes copies "hel" and returns 5; a return value of at least size means
        // the text was cut.
        size_t c = n < size - 1 ? n : size - 1;
        memcpy(dst, src, c);
        dst[c] = '\0';
    }
    return n;
}

size_t strlcat(char* dst, const char* src, size_t size) {
    // strnlen keeps the scan inside size bytes even when dst has no terminator there.
    size_t have = strnlen(dst, size);
    size_t n = strlen(src);
    if (have == size) return size + n;
    size_t room = size - have - 1;
    size_t c = n < room ? n : room;
    memcpy(dst + have, src, c);
    dst[have + c] = '\0';
    // dst "ab" in 5 bytes plus "cdef": room is 2, so it yields "abcd" and returns 6.
    return have + n;
}

char* strtok_r(char* text, const char* delims, char** pos) {
    if (!pos || !delims) return nullptr;
    char* s = text ? text : *pos;
    if (!s) return nullptr;
    s += strspn(s, delims);
    if (!*s) {
        *pos = s;
        return nullptr;
    }
    char* end = s + strcspn(s, delims);
    // The delimiter becomes the token's terminator and scanning resumes just after it: "a,,b"
    // gives "a", then the next call skips "," and gives "b".
    if (*end) {
        *end = '\0';
        *pos = end + 1;
    } else {
        *pos = end;
    }
    return s;
}

}  // namespace quill

// ---- StrTokenizer ----------------------------------------------------------

StrTokenizer::StrTokenizer(const char* text, char sep)
    : copy(nullptr), separator(sep), count(0), tokens(nullptr) {
    separatorText[0] = sep;
    separatorText[1] = '\0';
    if (!text) text = "";
    // The copy comes from the C heap and is freed with free, while the pointer array is tracked
    // and released with zfree; each must keep its own allocator.
    copy = strdup(text);
    // When the copy fails, the tokenizer has no tokens.
    if (!copy) return;
    size_t len = strlen(copy);
    // Taken before cutting, because cutting turns separators into terminators.
    bool endsInSeparator = len > 0 && copy[len - 1] == sep;

    auto append = [this](char* token) {
        char** grown = static_cast<char**>(
            zrealloc(tokens, sizeof(char*) * static_cast<size_t>(count + 1), __FILE__, __LINE__));
        if (!grown) return false;
        tokens = grown;
        tokens[count++] = token;
        return true;
    };

    char* p = copy;
    while (*p == sep) p++;
    while (*p) {
        char* token = p;
        while (*p && *p != sep) p++;
        if (*p) *p++ = '\0';
        // When the array cannot grow, construction stops and keeps the tokens stored so far.
        if (!append(token)) return;
        while (*p == sep) p++;
    }
    // The empty token after a final separator points at the copy's
    // terminator.
    if (endsInSeparator) append(copy + len);
}

StrTokenizer::~StrTokenizer() {
    if (tokens) zfree(tokens, __FILE__, __LINE__);
    free(copy);
}

int StrTokenizer::TokenCount() const {
    return count;
}

const char* StrTokenizer::GetToken(int n) const {
    if (n < 1 || n > count) return nullptr;
    return tokens[n - 1];
}

char* StrTokenizer::JoinTokens(int first, int last) const {
    if (first < 1) first = 1;
    if (last > count) last = count;
    size_t len = 0;
    char* out = static_cast<char*>(zmalloc(1, __FILE__, __LINE__));
    if (!out) return nullptr;
    for (int i = first; i <= last; i++) {
        const char* t = tokens[i - 1];
        // One extra byte for the separator before every token but the first: "a" and "bc" joined
        // at '/' grow the buffer to 2 and then to 5 bytes, giving "a/bc".
        size_t add = strlen(t) + (len ? 1 : 0);
        char* grown = static_cast<char*>(zrealloc(out, len + add + 1, __FILE__, __LINE__));
        if (!grown) {
            // The partial result is freed, so a failed join leaks nothing.
            zfree(out, __FILE__, __LINE__);
            return nullptr;
        }
        out = grown;
        if (len) out[len++] = separator;
        memcpy(out + len, t, strlen(t) + 1);
        len += strlen(t);
    }
    return out;
}

// ---- Folders ---------------------------------------------------------------

char* GetUserConfigFolder() {
    char path[GENLIB_MAX_PATH] = "";
    // Each folder is tried only when the one before it fails.
    if (!SysGetAppDataFolder(path, sizeof path) && !SysGetUserProfileFolder(path, sizeof path)) {
        if (SysGetProgramPath(path, sizeof path)) {
            char* cut = strrchr(path, kSysPathSepChar);
            // Cutting after the last separator keeps the program's folder and drops its file name.
            if (cut) cut[1] = '\0';
        }
    }
    size_t n = strlen(path);
    // When path is still empty here, the name is built on a bare separator.
    if (n == 0 || path[n - 1] != kSysPathSepChar) quill::strlcat(path, kSysPathSep, sizeof path);
    quill::strlcat(path, "Lumacast", sizeof path);
    if (!SysFileStat(path, nullptr)) SysMakeFolder(path);
    n = strlen(path);
    // The result always ends in a separator, so callers append file names directly; strlcat cuts
    // an overlong path silently.
    if (n == 0 || path[n - 1] != kSysPathSepChar) quill::strlcat(path, kSysPathSep, sizeof path);
    return zstrdup(path, __FILE__, __LINE__);
}

DirReader::DirReader() : pattern(nullptr), search(nullptr), started(false) {}

DirReader::~DirReader() {
    Close();
}

bool DirReader::Open(const char* folder) {
    Close();
    if (!folder || !*folder) return false;
    size_t n = strlen(folder);
    bool hasSep = folder[n - 1] == kSysPathSepChar;
    pattern = zmprintf("%s%s*", folder, hasSep ? "" : kSysPathSep);
    return pattern != nullptr;
}

bool DirReader::Read(char* name) {
    if (!pattern) return false;
    if (!started) {
        started = true;
        // Keep only the folder with its final separator.
        char* cut = strrchr(pattern, kSysPathSepChar);
        // The "*" is cut before SysDirOpen, so the platform gets the bare folder with its
        // separator.
        if (cut) cut[1] = '\0';
        search = SysDirOpen(pattern);
    }
    // A folder that failed to open leaves search null, and because started stays true every later
    // Read returns false until Close or Open.
    if (!search) return false;
    return SysDirNext(search, name, GENLIB_MAX_PATH);
}

void DirReader::Close() {
    SysDirClose(search);
    search = nullptr;
    started = false;
    if (pattern) zfree(pattern, __FILE__, __LINE__);
    pattern = nullptr;
}

// ---- Time ------------------------------------------------------------------

struct tm* SafeLocalTime(const int64_t* t, struct tm* out) {
    if (!t || !out) return nullptr;
    RecursiveLock* lock = GlobalLibLock();
    lock->Lock();
    // The lock is held only around the conversion, and the result lands in the caller's out.
    bool ok = SysLocalTime(*t, out);
    lock->Unlock();
    return ok ? out : nullptr;
}
