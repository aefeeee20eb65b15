/*
 * Tests the tracking allocator from memleak.h through its public calls and its live-block counter.
 * Most tests run those calls inside CaptureStdout and compare the printed warnings byte for byte.
 * They rebuild the expected text from the raw block address, which is the caller's pointer minus
 * 8, and from a hex dump built locally by DumpRows. A fixture swaps in a raw allocator that can
 * refuse requests, to check that failure paths leave nothing allocated or registered. Counts are
 * compared with a snapshot taken at the start of each test, because g_holder keeps one block alive
 * for the whole run.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "memleak.h"
#include "support_test_util.h"

namespace {

// Formats an address with %p, so the expected messages can be built from the real pointer of each
// run.
std::string Ptr(const void* p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// A static object that allocates while statics are being constructed and
// releases while they are being destroyed: the tracker must be usable at both
// times, whatever order the statics of different files run in.
struct HoldsTrackedBlock {
    char* text;
    // Runs during static initialization, before main and before any test; the file and line pair
    // is only a label recorded with the block.
    HoldsTrackedBlock() : text(zstrdup("made before main", "static.cpp", 1)) {}
    // Runs after main returns, so this zfree exercises the tracker during static destruction.
    ~HoldsTrackedBlock() { zfree(text, "static.cpp", 2); }
} g_holder;

TEST(MemLeak, StaticObjectsCanAllocateBeforeMain) {
    ASSERT_NE(g_holder.text, nullptr);
    EXPECT_STREQ(g_holder.text, "made before main");
}

TEST(MemLeak, NewBlocksAreZeroedDistinctAndReleaseSilently) {
    size_t before = MemLeakLiveBlocks();
    std::string out = CaptureStdout([&] {
        // Two zero-size requests must still give distinct non-null pointers, each with its own
        // registration.
        void* a = zmalloc(0, "a.cpp", 1);
        void* b = zmalloc(0, "a.cpp", 2);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, b);
        unsigned char* c = static_cast<unsigned char*>(ZMALLOC(100));
        ASSERT_NE(c, nullptr);
        // Every byte is checked, so the block must come back zeroed and not merely start with a
        // zero.
        for (int i = 0; i < 100; i++) ASSERT_EQ(c[i], 0) << i;
        // Blocks stay 8-byte aligned.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 8, 0u);
        // Exactly three new registrations, counted against the snapshot taken before the capture.
        EXPECT_EQ(MemLeakLiveBlocks(), before + 3);
        zfree(a, "a.cpp", 3);
        zfree(b, "a.cpp", 4);
        ZFREE(c);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(MemLeakLiveBlocks(), before);
}

// Every block here is 4 bytes "abcd"; raw memory is 20 bytes, so each dump
// has a full row and a 4-byte row.
struct DamageCase {
    const char* name;
    // With 4 data bytes, -1 is the last byte of the 8-byte front guard, 4 is the first byte of the
    // back guard and 11 (4 + 7) is its last byte.
    int offset;             // relative to the caller's pointer
    unsigned char byte;
    std::string expected;   // with PTR standing for the raw block's address
};

// Builds the expected dump: 16 bytes per row, the offset as 8 hex digits plus 'h', each byte as
// two uppercase hex digits and a space, then " ; " and the bytes as text. For 20 bytes this gives
// a full row at 00000000h and a 4-byte row at 00000010h, padded by 36 spaces before " ; " and 12
// after the text.
std::string DumpRows(const std::string& front, const std::string& back) {
    // 20 bytes: guard, "abcd", guard.
    std::string bytes = front + "abcd" + back;
    std::string out;
    for (size_t row = 0; row < bytes.size(); row += 16) {
        char line[128];
        snprintf(line, sizeof line, "%08xh: ", static_cast<unsigned>(row));
        out += line;
        size_t n = std::min<size_t>(16, bytes.size() - row);
        for (size_t i = 0; i < n; i++) {
            snprintf(line, sizeof line, "%02X ", static_cast<unsigned char>(bytes[row + i]));
            out += line;
        }
        out += std::string((16 - n) * 3, ' ') + " ; ";
        for (size_t i = 0; i < n; i++) {
            unsigned char c = bytes[row + i];
            // Only bytes below 0x20 or from 0x80 up become '.', so 0x7F is copied as it is.
            out += (c < 0x20 || c >= 0x80) ? '.' : static_cast<char>(c);
        }
        out += std::string(16 - n, ' ') + "\n";
    }
    return out;
}

// The search resumes after the inserted text, so a replacement that contains `what` cannot make
// the loop run forever.
std::string Replace(std::string s, const std::string& what, const std::string& with) {
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
    return s;
}

TEST(MemLeak, ZfreeReportsDamagedGuardsWithDumpAndStillReleases) {
    // PTR is replaced per case by the raw block address, which is known only after zmalloc has
    // run.
    const std::string ffl = "MemLeak : Level 2 Message : ^ Last FFL -> zmalloc, size: 4, ptr: PTR : File : alloc.cpp:10\n";
    const std::string guard = "QUILLSYS";
    std::string nulPre = guard;
    // The "byte before the start" case writes 0 at p[-1], the front guard's index 7, so the
    // expected guard text carries a NUL there.
    nulPre[7] = '\0';
    // A report is a corruption line naming the guard (pre or post), the call and the guard's bytes
    // as found, then the Last FFL line of the allocation, then the dump of front guard, data and
    // back guard.
    const DamageCase cases[] = {
        {"intact", 0, 0, ""},
        {"one byte past the end", 4, 'X',
         "MemLeak : Level 2 Message : Warning! Pointer has been corrupted (post, zfree, XUILLSYS)! : File : free.cpp:20\n" +
             ffl + DumpRows(guard, "XUILLSYS")},
        // The guard bytes are printed raw, a NUL byte included.
        {"byte before the start", -1, 0,
         "MemLeak : Level 2 Message : Warning! Pointer has been corrupted (pre, zfree, " + nulPre +
             ")! : File : free.cpp:20\n" + ffl + DumpRows(nulPre, guard)},
        {"last byte of the back guard", 11, 's',
         "MemLeak : Level 2 Message : Warning! Pointer has been corrupted (post, zfree, QUILLSYs)! : File : free.cpp:20\n" +
             ffl + DumpRows(guard, "QUILLSYs")},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = MemLeakLiveBlocks();
        std::string expected;
        std::string out = CaptureStdout([&] {
            char* p = static_cast<char*>(zmalloc(4, "alloc.cpp", 10));
            memcpy(p, "abcd", 4);
            // Offset 4 hits index 0 of the back guard, which gives "XUILLSYS" in the report.
            if (c.offset != 0) p[c.offset] = static_cast<char>(c.byte);
            // Computed inside the capture, because p exists only there.
            expected = Replace(c.expected, "PTR", Ptr(p - 8));
            zfree(p, "free.cpp", 20);
        });
        EXPECT_EQ(out, expected);
        // A damaged block is still released and unregistered.
        EXPECT_EQ(MemLeakLiveBlocks(), before);
    }
}

TEST(MemLeak, BothGuardsDamagedGivesBothReportsEachWithItsDump) {
    std::string expected;
    std::string out = CaptureStdout([&] {
        char* p = static_cast<char*>(zmalloc(4, "alloc.cpp", 10));
        memcpy(p, "abcd", 4);
        // p[-8] is the front guard's first byte and p[5] is the back guard's second byte.
        p[-8] = 'q';
        p[5] = 'u';
        std::string ffl = "MemLeak : Level 2 Message : ^ Last FFL -> zmalloc, size: 4, ptr: " + Ptr(p - 8) +
                          " : File : alloc.cpp:10\n";
        std::string dump = DumpRows("qUILLSYS", "QuILLSYS");
        // The front report comes first; each report repeats the FFL line and a dump that shows
        // both damaged guards.
        expected = "MemLeak : Level 2 Message : Warning! Pointer has been corrupted (pre, zfree, qUILLSYS)! : File : f.cpp:3\n" +
                   ffl + dump +
                   "MemLeak : Level 2 Message : Warning! Pointer has been corrupted (post, zfree, QuILLSYS)! : File : f.cpp:3\n" +
                   ffl + dump;
        zfree(p, "f.cpp", 3);
    });
    EXPECT_EQ(out, expected);
}

TEST(MemLeak, UnknownPointersAreReportedAndLeftAlone) {
    char onStack[16] = "stack";
    char* heap = static_cast<char*>(malloc(16));
    strcpy(heap, "heap");
    char* freed = static_cast<char*>(zmalloc(8, "x.cpp", 1));
    char* block = static_cast<char*>(zmalloc(32, "x.cpp", 2));
    // Released once here, so the loop's zfree of freed is a second release of the same block.
    CaptureStdout([&] { zfree(freed, "x.cpp", 3); });

    struct Case {
        const char* name;
        void* ptr;
    } cases[] = {
        {"null", nullptr},
        {"released twice", freed},
        {"middle of a block", block + 4},
        {"heap block", heap},
        {"stack buffer", onStack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = MemLeakLiveBlocks();
        std::string out = CaptureStdout([&] { zfree(c.ptr, "free.cpp", 7); });
        // Every kind of unknown pointer gives the same Level 1 line, and the live count does not
        // change.
        EXPECT_EQ(out, "MemLeak : Level 1 Message : Warning! Attempted to zfree() non-registered pointer! : File : free.cpp:7\n");
        // r starts non-null, so the check below proves that zrealloc returned null.
        void* r = reinterpret_cast<void*>(1);
        // Null is skipped here because zrealloc(nullptr, n) allocates, as
        // ZreallocOfNullOrToZeroSize shows.
        if (c.ptr) {
            out = CaptureStdout([&] { r = zrealloc(c.ptr, 64, "re.cpp", 8); });
            EXPECT_EQ(out, "MemLeak : Level 2 Message : Warning! Attempted to zrealloc() an unregistered ptr! : File : re.cpp:8\n");
            EXPECT_EQ(r, nullptr);
        }
        EXPECT_EQ(MemLeakLiveBlocks(), before);
    }
    // Nothing was released or moved.
    EXPECT_STREQ(heap, "heap");
    EXPECT_STREQ(onStack, "stack");
    free(heap);
    // Released at its real start, block goes silently, so the zfree and zrealloc of block + 4 left
    // its registration alone.
    EXPECT_EQ(CaptureStdout([&] { zfree(block, "x.cpp", 9); }), "");
}

TEST(MemLeak, ZreallocKeepsContentAndMovesTheFFL) {
    std::string expected;
    std::string out = CaptureStdout([&] {
        char* p = static_cast<char*>(zmalloc(4, "alloc.cpp", 10));
        memcpy(p, "abcd", 4);
        // Growing to 3000 and then shrinking to 2 keeps the common prefix of the data.
        p = static_cast<char*>(zrealloc(p, 3000, "grow.cpp", 30));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(memcmp(p, "abcd", 4), 0);
        p = static_cast<char*>(zrealloc(p, 2, "shrink.cpp", 40));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(memcmp(p, "ab", 2), 0);
        // For a size of 2, p[2] is the back guard's first byte, which gives "!UILLSYS"; the FFL
        // now names the last zrealloc call and its size.
        p[2] = '!';
        expected = "MemLeak : Level 2 Message : Warning! Pointer has been corrupted (post, zfree, !UILLSYS)! : File : free.cpp:50\n"
                   "MemLeak : Level 2 Message : ^ Last FFL -> zrealloc, size: 2, ptr: " +
                   Ptr(p - 8) + " : File : shrink.cpp:40\n";
        zfree(p, "free.cpp", 50);
    });
    // Only the prefix is compared, because the hex dump follows it.
    ASSERT_GT(out.size(), expected.size());
    EXPECT_EQ(out.substr(0, expected.size()), expected);
}

TEST(MemLeak, ZreallocReportsDamageWithoutDumpAndStillResizes) {
    std::string expected;
    std::string out = CaptureStdout([&] {
        char* p = static_cast<char*>(zmalloc(4, "alloc.cpp", 10));
        // p[-3] is index 5 of the front guard, which gives "QUILLzYS"; p[4] is the back guard's
        // first byte.
        p[-3] = 'z';
        p[4] = 'z';
        std::string ffl = "MemLeak : Level 2 Message : ^ Last FFL -> zmalloc, size: 4, ptr: " + Ptr(p - 8) +
                          " : File : alloc.cpp:10\n";
        // zrealloc reports both guards with their FFL lines but prints no dump.
        expected = "MemLeak : Level 2 Message : Warning! Pointer has been corrupted (pre, zrealloc, QUILLzYS)! : File : re.cpp:5\n" +
                   ffl +
                   "MemLeak : Level 2 Message : Warning! Pointer has been corrupted (post, zrealloc, zUILLSYS)! : File : re.cpp:5\n" +
                   ffl;
        char* q = static_cast<char*>(zrealloc(p, 8, "re.cpp", 5));
        ASSERT_NE(q, nullptr);
        // The guards are written afresh, so the block is now whole again.
        zfree(q, "free.cpp", 6);
    });
    EXPECT_EQ(out, expected);
}

TEST(MemLeak, ZreallocOfNullOrToZeroSize) {
    size_t before = MemLeakLiveBlocks();
    std::string out = CaptureStdout([&] {
        // A null pointer with size 0 allocates nothing and registers nothing.
        EXPECT_EQ(zrealloc(nullptr, 0, "r.cpp", 1), nullptr);
        EXPECT_EQ(MemLeakLiveBlocks(), before);
        char* p = static_cast<char*>(zrealloc(nullptr, 16, "r.cpp", 2));
        ASSERT_NE(p, nullptr);
        // A null pointer with a nonzero size acts as a fresh zeroed allocation.
        EXPECT_EQ(p[15], 0);
        EXPECT_EQ(MemLeakLiveBlocks(), before + 1);
        // Resizing to 0 releases the block and returns null, which brings the count back to the
        // snapshot.
        EXPECT_EQ(zrealloc(p, 0, "r.cpp", 3), nullptr);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(MemLeakLiveBlocks(), before);
}

// A raw allocator that refuses from a given call on, and counts what it hands
// out and takes back.
struct RefusingHeap {
    // -1 means no limit, 0 refuses every allocation, and a positive value counts down the
    // allocations still allowed.
    static int allocsLeft;
    static bool refuseResize;
    // Blocks handed out minus blocks taken back; Resize leaves it unchanged.
    static std::atomic<int> outstanding;
    static void* Alloc(size_t n) {
        if (allocsLeft == 0) return nullptr;
        if (allocsLeft > 0) allocsLeft--;
        outstanding++;
        return malloc(n);
    }
    // When refused, realloc is not called, so p stays valid and unchanged.
    static void* Resize(void* p, size_t n) { return refuseResize ? nullptr : realloc(p, n); }
    static void Release(void* p) {
        outstanding--;
        free(p);
    }
};
int RefusingHeap::allocsLeft = -1;
bool RefusingHeap::refuseResize = false;
std::atomic<int> RefusingHeap::outstanding{0};

class MemLeakRefusingHeap : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved here and restored in TearDown, so that tests outside this fixture keep the
        // allocator that was in place before.
        saved = MemLeakGetRawAllocator();
        RefusingHeap::allocsLeft = -1;
        RefusingHeap::refuseResize = false;
        RefusingHeap::outstanding = 0;
        MemLeakSetRawAllocator({RefusingHeap::Alloc, RefusingHeap::Resize, RefusingHeap::Release});
    }
    void TearDown() override { MemLeakSetRawAllocator(saved); }
    MemLeakRawAllocator saved;
};

TEST_F(MemLeakRefusingHeap, ZmallocLeavesNothingBehind) {
    size_t before = MemLeakLiveBlocks();
    // 0: the header is refused; 1: the raw block is refused.
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(allowed);
        RefusingHeap::allocsLeft = allowed;
        EXPECT_EQ(zmalloc(10, "m.cpp", 1), nullptr);
        // Zero outstanding after the allowed == 1 round shows that the header allocated first was
        // given back when the raw block was refused.
        EXPECT_EQ(RefusingHeap::outstanding.load(), 0);
        EXPECT_EQ(MemLeakLiveBlocks(), before);
    }
    RefusingHeap::allocsLeft = -1;
    EXPECT_EQ(zstrdup("text", "m.cpp", 2) == nullptr, false);
    RefusingHeap::allocsLeft = 0;
    EXPECT_EQ(zstrdup("text", "m.cpp", 3), nullptr);
    // zmprintf also returns null when its allocation is refused.
    EXPECT_EQ(zmprintf("%d", 5), nullptr);
    RefusingHeap::allocsLeft = -1;
}

TEST_F(MemLeakRefusingHeap, RefusedZreallocKeepsTheOldBlockRegisteredAndIntact) {
    char* p = static_cast<char*>(zmalloc(6, "old.cpp", 11));
    memcpy(p, "hello", 6);
    RefusingHeap::refuseResize = true;
    void* r = p;
    std::string out = CaptureStdout([&] { r = zrealloc(p, 1000, "new.cpp", 22); });
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(out, "");
    // A refused resize leaves the old data in place.
    EXPECT_STREQ(p, "hello");
    // Still registered under its old FFL and size.
    p[6] = '#';
    out = CaptureStdout([&] { zfree(p, "free.cpp", 33); });
    std::string ffl = "MemLeak : Level 2 Message : ^ Last FFL -> zmalloc, size: 6, ptr: " + Ptr(p - 8) + " : File : old.cpp:11\n";
    // find is used because a dump follows; the FFL line still names zmalloc, size 6 and
    // old.cpp:11.
    EXPECT_NE(out.find("(post, zfree, #UILLSYS)! : File : free.cpp:33\n" + ffl), std::string::npos) << out;
    // Zero means that zfree returned both allocations made by the original zmalloc.
    EXPECT_EQ(RefusingHeap::outstanding.load(), 0);
}

TEST(MemLeak, TooLargeSizesAreRefused) {
    size_t before = MemLeakLiveBlocks();
    // Oversized requests return null with no warning and no registration.
    EXPECT_EQ(zmalloc(static_cast<size_t>(UINT32_MAX) - 15, "big.cpp", 1), nullptr);
    char* p = static_cast<char*>(zmalloc(3, "big.cpp", 2));
    EXPECT_EQ(zrealloc(p, static_cast<size_t>(UINT32_MAX), "big.cpp", 3), nullptr);
    // After the refused resize, p still releases with no report, so its guards were left
    // untouched.
    EXPECT_EQ(CaptureStdout([&] { zfree(p, "big.cpp", 4); }), "");
    EXPECT_EQ(MemLeakLiveBlocks(), before);
}

TEST(MemLeak, ZstrdupAndZmprintf) {
    char* s = ZSTRDUP("");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    ZFREE(s);
    s = ZSTRDUP("copy me");
    EXPECT_STREQ(s, "copy me");
    ZFREE(s);

    // %5.2f of 3.14159 gives " 3.14", padded to a width of 5.
    char* f = zmprintf("%s%s|%d|%5.2f", "/home/u/", "scanner.conf", -42, 3.14159);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f, "/home/u/scanner.conf|-42| 3.14");
    ZFREE(f);
    // 5000 characters check that the result is not cut short by a fixed buffer.
    std::string big(5000, 'x');
    f = zmprintf("%s", big.c_str());
    EXPECT_EQ(f, big);
    ZFREE(f);
}

TEST(MemLeak, ZmprintfRecordsTheTrackersOwnPosition) {
    std::string out = CaptureStdout([&] {
        char* f = zmprintf("%s", "ab");
        // "ab" takes 3 bytes with its NUL, so f[3] is the back guard's first byte.
        f[3] = 'x';
        zfree(f, "caller.cpp", 77);
    });
    // The FFL is the tracker's source file (named relative to the source
    // root), not the caller's.
    const std::string prefix = "^ Last FFL -> zmalloc, size: 3, ptr: ";
    size_t at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    size_t file = out.find(" : File : ", at);
    ASSERT_NE(file, std::string::npos);
    // 32 is the length of " : File : " (10) plus "quill/src/memleak.cpp:" (22); the line number
    // after it is not checked.
    EXPECT_EQ(out.compare(file, 32, " : File : quill/src/memleak.cpp:"), 0) << out.substr(file, 60);
    EXPECT_NE(out.find("(post, zfree, xUILLSYS)! : File : caller.cpp:77\n"), std::string::npos) << out;
}

TEST(MemLeak, HexDumpRows) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"nothing", "", ""},
        {"20 bytes",
         std::string("\x00\x1f\x20\x41\x7e\x7f\x80\xff" "ABCDEFGH" "wxyz", 20),
         "00000000h: 00 1F 20 41 7E 7F 80 FF 41 42 43 44 45 46 47 48  ; .. A~\x7f..ABCDEFGH\n"
         "00000010h: 77 78 79 7A                                      ; wxyz            \n"},
        {"exactly one row", "0123456789abcdef",
         "00000000h: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  ; 0123456789abcdef\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        HexDump(f, c.bytes.data(), c.bytes.size());
        // 1024 bytes hold the longest expected output here, and the resize below trims to what was
        // read.
        std::string out(1024, '\0');
        rewind(f);
        out.resize(fread(&out[0], 1, out.size(), f));
        fclose(f);
        EXPECT_EQ(out, c.expected);
    }
}

// Eight threads each make 2000 blocks of 0 to 49 bytes and resize every third one to 64. memset
// fills each block exactly, so any overrun would show as a guard report. Each thread keeps at most
// 20 blocks and frees the oldest first.
TEST(MemLeak, ManyThreadsAtOnce) {
    size_t before = MemLeakLiveBlocks();
    std::string out = CaptureStdout([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++) {
            threads.emplace_back([t] {
                std::vector<char*> mine;
                for (int i = 0; i < 2000; i++) {
                    char* p = static_cast<char*>(zmalloc(static_cast<size_t>(i % 50), "t.cpp", t));
                    if (i % 3 == 0) p = static_cast<char*>(zrealloc(p, 64, "t.cpp", t));
                    memset(p, t, i % 3 == 0 ? 64 : static_cast<size_t>(i % 50));
                    mine.push_back(p);
                    if (mine.size() > 20) {
                        zfree(mine.front(), "t.cpp", t);
                        mine.erase(mine.begin());
                    }
                }
                for (char* p : mine) zfree(p, "t.cpp", t);
            });
        }
        for (auto& th : threads) th.join();
    });
    // No output means that no guard was damaged and no pointer went unrecognized across the
    // threads.
    EXPECT_EQ(out, "");
    EXPECT_EQ(MemLeakLiveBlocks(), before);
}

}  // namespace
