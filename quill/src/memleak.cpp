#include "memleak.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include "GenLib.h"

namespace {

const char kGuard[8] = {'Q', 'U', 'I', 'L', 'L', 'S', 'Y', 'S'};
const size_t kGuardSize = sizeof kGuard;
// Largest caller size: it is recorded in 32 bits and the raw block adds both
// guards.
const size_t kMaxSize = UINT32_MAX - 2 * kGuardSize;

struct BlockHeader {
    char file[256];
    char function[16];
    int32_t line;
    uint32_t size;
    unsigned char* raw;
};

typedef std::map<uintptr_t, BlockHeader*> BlockMap;

struct Registry {
    RecursiveLock lock;
    BlockMap blocks;
};

// Made on first use so that statics of other files may allocate while
// constructing, and never destroyed so that they may still release while
// being destroyed at exit. It stays reachable through this pointer, so leak
// checkers do not count it.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

MemLeakRawAllocator g_raw = {malloc, realloc, free};

void SetFFL(BlockHeader* h, const char* function, const char* file, int line, size_t size) {
    quill::strlcpy(h->function, function, sizeof h->function);
    quill::strlcpy(h->file, file ? file : "", sizeof h->file);
    h->line = line;
    h->size = static_cast<uint32_t>(size);
}

void WriteGuards(unsigned char* raw, size_t size) {
    memcpy(raw, kGuard, kGuardSize);
    memcpy(raw + kGuardSize + size, kGuard, kGuardSize);
}

// A guard is compared as two 4-byte halves; either one differing means
// damage.
bool GuardIntact(const unsigned char* at) {
    return memcmp(at, kGuard, 4) == 0 && memcmp(at + 4, kGuard + 4, 4) == 0;
}

// One report line for a damaged guard, then the block's FFL. The guard bytes
// go out raw, NUL bytes included, so each report is one printf.
void ReportDamage(const char* where, const char* op, const unsigned char* g,
                  const BlockHeader* h, const char* file, int line) {
    printf("MemLeak : Level %d Message : Warning! Pointer has been corrupted (%s, %s, %c%c%c%c%c%c%c%c)! : File : %s:%d\n",
           2, where, op, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], file ? file : "", line);
    printf("MemLeak : Level %d Message : ^ Last FFL -> %s, size: %u, ptr: %p : File : %s:%d\n",
           2, h->function, h->size, static_cast<void*>(h->raw), h->file, h->line);
}

void Report(int level, const char* message, const char* file, int line) {
    printf("MemLeak : Level %d Message : %s : File : %s:%d\n", level, message, file ? file : "", line);
}

// Checks both guards of a block; returns a bit per damaged guard (1 front,
// 2 back) and reports each.
int CheckGuards(const BlockHeader* h, const char* op, const char* file, int line, bool dump) {
    int damaged = 0;
    const unsigned char* front = h->raw;
    const unsigned char* back = h->raw + kGuardSize + h->size;
    if (!GuardIntact(front)) {
        damaged |= 1;
        ReportDamage("pre", op, front, h, file, line);
        if (dump) HexDump(stdout, h->raw, h->size + 2 * kGuardSize);
    }
    if (!GuardIntact(back)) {
        damaged |= 2;
        ReportDamage("post", op, back, h, file, line);
        if (dump) HexDump(stdout, h->raw, h->size + 2 * kGuardSize);
    }
    return damaged;
}

}  // namespace

void* zmalloc(size_t size, const char* file, int line) {
    if (size > kMaxSize) return nullptr;
    BlockHeader* h = static_cast<BlockHeader*>(g_raw.alloc(sizeof(BlockHeader)));
    if (!h) return nullptr;
    memset(h, 0, sizeof *h);
    unsigned char* raw = static_cast<unsigned char*>(g_raw.alloc(size + 2 * kGuardSize));
    if (!raw) {
        g_raw.release(h);
        return nullptr;
    }
    memset(raw, 0, size + 2 * kGuardSize);
    SetFFL(h, "zmalloc", file, line, size);
    h->raw = raw;
    WriteGuards(raw, size);

    void* ptr = raw + kGuardSize;
    Registry& r = TheRegistry();
    r.lock.Lock();
    bool registered = true;
    try {
        r.blocks[reinterpret_cast<uintptr_t>(ptr)] = h;
    } catch (...) {
        // No room for the registry node: the block could never be released,
        // so it is not handed out.
        registered = false;
    }
    r.lock.Unlock();
    if (!registered) {
        g_raw.release(raw);
        g_raw.release(h);
        return nullptr;
    }
    return ptr;
}

void* zrealloc(void* ptr, size_t size, const char* file, int line) {
    if (!ptr) return size > 0 ? zmalloc(size, file, line) : nullptr;
    if (size == 0) {
        zfree(ptr, file, line);
        return nullptr;
    }

    Registry& r = TheRegistry();
    r.lock.Lock();
    // The map node is taken out and put back under its new key, so the
    // re-registration cannot fail for want of memory.
    BlockMap::node_type node = r.blocks.extract(reinterpret_cast<uintptr_t>(ptr));
    if (node.empty()) {
        Report(2, "Warning! Attempted to zrealloc() an unregistered ptr!", file, line);
        r.lock.Unlock();
        return nullptr;
    }
    BlockHeader* h = node.mapped();
    CheckGuards(h, "zrealloc", file, line, false);

    unsigned char* raw = nullptr;
    if (size <= kMaxSize) raw = static_cast<unsigned char*>(g_raw.resize(h->raw, size + 2 * kGuardSize));
    if (!raw) {
        // The heap kept the old block as it was: it stays registered and
        // usable under its old FFL.
        r.blocks.insert(std::move(node));
        r.lock.Unlock();
        return nullptr;
    }
    h->raw = raw;
    WriteGuards(raw, size);
    SetFFL(h, "zrealloc", file, line, size);
    void* result = raw + kGuardSize;
    node.key() = reinterpret_cast<uintptr_t>(result);
    r.blocks.insert(std::move(node));
    r.lock.Unlock();
    return result;
}

void zfree(void* ptr, const char* file, int line) {
    Registry& r = TheRegistry();
    r.lock.Lock();
    BlockMap::iterator it = r.blocks.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == r.blocks.end()) {
        Report(1, "Warning! Attempted to zfree() non-registered pointer!", file, line);
        r.lock.Unlock();
        return;
    }
    BlockHeader* h = it->second;
    r.blocks.erase(it);
    r.lock.Unlock();

    // No other thread can reach the block any more: check and release it
    // without the lock.
    CheckGuards(h, "zfree", file, line, true);
    g_raw.release(h->raw);
    g_raw.release(h);
}

char* zstrdup(const char* s, const char* file, int line) {
    size_t n = strlen(s);
    char* copy = static_cast<char*>(zmalloc(n + 1, file, line));
    if (copy) memcpy(copy, s, n + 1);
    return copy;
}

char* zmprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) return nullptr;
    char* text = static_cast<char*>(zmalloc(static_cast<size_t>(n) + 1, __FILE__, __LINE__));
    if (!text) return nullptr;
    va_start(ap, fmt);
    int m = vsnprintf(text, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    if (m != n) {
        zfree(text, __FILE__, __LINE__);
        return nullptr;
    }
    return text;
}

void HexDump(FILE* fp, const void* data, size_t count) {
    if (!fp || !data || count == 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t row = 0; row < count; row += 16) {
        size_t n = count - row < 16 ? count - row : 16;
        fprintf(fp, "%08xh: ", static_cast<unsigned>(row));
        for (size_t i = 0; i < n; i++) fprintf(fp, "%02X ", p[row + i]);
        for (size_t i = n; i < 16; i++) fputs("   ", fp);
        fputs(" ; ", fp);
        for (size_t i = 0; i < n; i++) {
            unsigned char c = p[row + i];
            fputc(c < 0x20 || c >= 0x80 ? '.' : c, fp);
        }
        for (size_t i = n; i < 16; i++) fputc(' ', fp);
        fputc('\n', fp);
    }
    fflush(fp);
}

size_t MemLeakLiveBlocks() {
    Registry& r = TheRegistry();
    r.lock.Lock();
    size_t n = r.blocks.size();
    r.lock.Unlock();
    return n;
}

MemLeakRawAllocator MemLeakGetRawAllocator() {
    return g_raw;
}

void MemLeakSetRawAllocator(const MemLeakRawAllocator& a) {
    g_raw = a;
}
