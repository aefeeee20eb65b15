// Memory tracker: the allocator for every block the suite's own code makes by
// hand. Each block is guarded by the 8 bytes "QUILLSYS" before and after the
// caller's bytes and registered with the source file and line of the call that
// last placed it (its "FFL"). Releasing or resizing checks the guards and
// reports damage; a pointer the registry does not know is reported and left
// alone instead of being handed to the C heap.
//
// Include as "memleak.h" (target quill_support publishes quill/src).
//
// Reports are single lines on standard output:
//   "MemLeak : Level %d Message : %s : File : %s:%d\n"
// Nothing is shown to the user and nothing stops the program.
//
// Ownership: a block from zmalloc/zrealloc/zstrdup/zmprintf belongs to the
// caller and goes back only through zfree (never the C heap's free); heap or
// stack memory must never reach zfree or zrealloc.
//
// Threads: every function may be called from any thread at any time,
// including from constructors and destructors of static objects: the
// registry and its lock are made on first use and deliberately never
// destroyed, so a zfree during process exit still finds them. Blocks still
// registered at exit are neither reported nor released.
//
// Call sites use the macros, which pass __FILE__ and __LINE__. The support
// library's targets build with the source root stripped from __FILE__, so
// FFLs read "scanner/scanner.cpp" rather than a full build path.
#pragma once

#include <stddef.h>
#include <stdio.h>

// Returns size zero-filled bytes (a distinct block even for size 0), or
// nullptr when the C heap refuses or size is above 4294967279 (the tracker
// records sizes in 32 bits); nothing is registered then.
void* zmalloc(size_t size, const char* file, int line);

// ptr == nullptr: zmalloc(size) when size > 0, else nullptr.
// size == 0: zfree(ptr) and nullptr.
// Otherwise returns the resized block; bytes beyond the old size are NOT
// cleared. Returns nullptr, and the caller keeps using ptr, when:
//  - ptr is not registered: a level-2 report; ptr is not touched;
//  - the C heap refuses the new size (or size is too large): ptr stays
//    valid, registered and unchanged, with its old FFL; nothing is reported.
// Damaged guards are reported but do not stop the resize.
void* zrealloc(void* ptr, size_t size, const char* file, int line);

// Releases a tracked block. An unknown pointer (nullptr, a double release, a
// pointer into the middle of a block, heap memory) gets a level-1 report and
// nothing is released. Damaged guards are reported with a hex dump of the
// whole raw block; the block is released anyway.
void zfree(void* ptr, const char* file, int line);

// Tracked copy of s with its terminator. s must not be nullptr.
char* zstrdup(const char* s, const char* file, int line);

// Tracked text holding the printf-style result, or nullptr when the format
// cannot be measured or formatted or the heap refuses. The block's FFL is
// the tracker's own source position, not the caller's.
char* zmprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes a dump of count bytes to fp: rows of 16, each "%08xh: ", the bytes
// as "%02X ", " ; " and the bytes as characters ("." below 0x20 and from
// 0x80 up); a short last row is padded to line up. Flushes fp. count 0
// writes nothing.
void HexDump(FILE* fp, const void* data, size_t count);

// Number of blocks registered right now. For tests and leak checks at
// shutdown; with other threads allocating, the figure is a snapshot.
size_t MemLeakLiveBlocks();

// The raw allocator behind every block and header; preset to the C
// library's malloc, realloc and free. Programs never change it; tests swap
// it to make the heap refuse. Set it only while no tracked block is live
// that the new free could not release, and from one thread.
struct MemLeakRawAllocator {
    void* (*alloc)(size_t);
    void* (*resize)(void*, size_t);
    void (*release)(void*);
};
MemLeakRawAllocator MemLeakGetRawAllocator();
void MemLeakSetRawAllocator(const MemLeakRawAllocator& a);

#define ZMALLOC(n) zmalloc((n), __FILE__, __LINE__)
#define ZREALLOC(p, n) zrealloc((p), (n), __FILE__, __LINE__)
#define ZFREE(p) zfree((p), __FILE__, __LINE__)
#define ZSTRDUP(s) zstrdup((s), __FILE__, __LINE__)
