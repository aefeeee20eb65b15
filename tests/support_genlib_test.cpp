/*
 * Tests the general support library: the recursive lock and the process-wide lock, the thread
 * starter and its running count, string helpers, the path tokenizer, include-directive search, the
 * user data folder, directory listing and local time conversion. Thread tests use a polling wait
 * instead of fixed sleeps wherever a result can be awaited. Tests that change environment
 * variables or thread defaults restore them before returning.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GenLib.h"
#include "support_test_util.h"

namespace {

// ---- Locks -----------------------------------------------------------------

TEST(RecursiveLock, NestedLockingOnOneThreadThenAnotherThreadGetsIt) {
    // An unheld lock has owner 0 and depth 0. Each Lock by the owning thread raises depth by one.
    RecursiveLock lock;
    EXPECT_EQ(lock.owner, 0u);
    EXPECT_EQ(lock.depth, 0);
    for (int i = 1; i <= 3; i++) {
        lock.Lock();
        EXPECT_EQ(lock.owner, SysCurrentThreadId());
        EXPECT_EQ(lock.depth, i);
    }
    // While held here, another thread must wait.
    std::atomic<bool> got{false};
    // This thread must block in Lock until all three nested holds are released, and then it starts
    // again at depth 1.
    std::thread other([&] {
        lock.Lock();
        got = true;
        EXPECT_EQ(lock.depth, 1);
        EXPECT_EQ(lock.owner, SysCurrentThreadId());
        lock.Unlock();
    });
    // The 50 ms pause only gives the other thread time to get through Lock if it wrongly could. It
    // proves nothing on its own, only together with the check after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    for (int i = 0; i < 3; i++) lock.Unlock();
    other.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(lock.owner, 0u);
    EXPECT_EQ(lock.depth, 0);
}

// The read and the separate write of counter lose increments if two threads interleave. Only
// mutual exclusion gives exactly 4 × 20000 = 80000.
TEST(RecursiveLock, SerialisesThreads) {
    RecursiveLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                lock.Lock();
                lock.Lock();
                long v = counter;
                counter = v + 1;
                lock.Unlock();
                lock.Unlock();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 80000);
}

TEST(RecursiveLock, DepthFoldsBackToOneWhenItWraps) {
    RecursiveLock lock;
    lock.Lock();
    // Depth is forced to its maximum, so the next nested Lock would overflow. The code folds it
    // back to 1 instead.
    lock.depth = INT32_MAX;
    lock.Lock();
    EXPECT_EQ(lock.depth, 1);
    // After the fold a single Unlock drops depth to 0 and clears the owner.
    lock.Unlock();
    EXPECT_EQ(lock.depth, 0);
    EXPECT_EQ(lock.owner, 0u);
    lock.Unlock();  // the system lock was entered twice
}

// The same pointer must come back on another thread, so every caller shares one lock.
TEST(GlobalLibLock, SameLockEveryTime) {
    RecursiveLock* a = GlobalLibLock();
    ASSERT_NE(a, nullptr);
    RecursiveLock* b = nullptr;
    std::thread([&] { b = GlobalLibLock(); }).join();
    EXPECT_EQ(a, b);
}

// ---- Thread starter --------------------------------------------------------

struct Gate {
    // open is set by the test to let the routine finish. running is set by the routine once it has
    // recorded what it saw.
    std::atomic<bool> open{false};
    std::atomic<bool> running{false};
    char systemName[32] = "";
    char recordName[256] = "";
    void* arg = nullptr;
};

// Records the name the system shows, the record's name and its argument. It then signals running
// and spins until released, and calls finish, which removes the thread from the running count.
unsigned GatedRoutine(ThreadRecord* rec) {
    Gate* g = static_cast<Gate*>(rec->arg);
    pthread_getname_np(pthread_self(), g->systemName, sizeof g->systemName);
    memcpy(g->recordName, rec->name, sizeof g->recordName);
    g->arg = rec->arg;
    g->running = true;
    while (!g->open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rec->finish(rec);
    return 0;
}

// Polls the condition about every millisecond, up to 5000 times, then checks once more so that a
// last-moment change still counts.
bool WaitUntil(const std::function<bool()>& cond) {
    for (int i = 0; i < 5000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// The count must start at 0, so no thread started by StartThread may still be running from an
// earlier test. A system thread name holds at most 15 characters, so the name is cut to
// "Connection Mana". A null or empty name leaves the system name inherited from the starting
// thread.
TEST(Threads, CountAndNames) {
    ASSERT_EQ(RunningThreadCount(), 0u);
    char processName[32] = "";
    pthread_getname_np(pthread_self(), processName, sizeof processName);

    struct Case {
        const char* given;
        const char* inRecord;
        const char* shownBySystem;  // nullptr: the inherited name
    } cases[] = {
        {"Connection Manager", "Connection Manager", "Connection Mana"},
        {nullptr, "", nullptr},
        {"", "", nullptr},
    };
    Gate gates[3];
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(StartThread(GatedRoutine, cases[i].given, &gates[i]), nullptr);
        EXPECT_EQ(RunningThreadCount(), static_cast<uint32_t>(i + 1));
    }
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(WaitUntil([&] { return gates[i].running.load(); }));
        EXPECT_STREQ(gates[i].recordName, cases[i].inRecord);
        EXPECT_STREQ(gates[i].systemName, cases[i].shownBySystem ? cases[i].shownBySystem : processName);
        EXPECT_EQ(gates[i].arg, &gates[i]);
    }
    // Finish out of start order: the registry must unlink from the middle and
    // both ends.
    for (int i : {1, 2, 0}) {
        gates[i].open = true;
        uint32_t left = 0;
        // Counts the gates not yet opened, which is the number of threads the registry should
        // still hold.
        for (int j = 0; j < 3; j++) left += gates[j].open ? 0 : 1;
        EXPECT_TRUE(WaitUntil([&] { return RunningThreadCount() == left; })) << RunningThreadCount();
    }
}

TEST(Threads, ManyShortThreads) {
    std::atomic<int> ran{0};
    // A lambda passed as a plain function pointer cannot capture, so the counter is reached
    // through a static pointer.
    static std::atomic<int>* counter;
    counter = &ran;
    for (int i = 0; i < 200; i++) {
        ASSERT_NE(StartThread([](ThreadRecord* rec) -> unsigned {
            (*counter)++;
            rec->finish(rec);
            return 0;
        }, "short"), nullptr);
    }
    EXPECT_TRUE(WaitUntil([] { return RunningThreadCount() == 0; }));
    EXPECT_EQ(ran.load(), 200);
}

TEST(Threads, FailedCreationLeavesTheCountAlone) {
    // Ask the system for a default thread stack far larger than any address
    // space, so that creating a thread really fails.
    pthread_attr_t saved;
    // The default attributes are saved first, so they can be put back whatever StartThread does.
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // A stack of 2^50 bytes cannot be mapped, so thread creation fails for real.
    ASSERT_EQ(pthread_attr_setstacksize(&huge, static_cast<size_t>(1) << 50), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    uint32_t before = RunningThreadCount();
    ThreadRecord* rec = StartThread([](ThreadRecord* r) -> unsigned {
        r->finish(r);
        return 0;
    }, "never");
    // Restored before any checks run, so a failing expectation cannot leave later threads with the
    // huge default.
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(RunningThreadCount(), before);
}

// ---- Texts -----------------------------------------------------------------

TEST(Texts, Strtrim) {
    struct Case {
        const char* text;
        const char* set;
        const char* expected;
    } cases[] = {
        {" \t\r\n", " \t\r\n", ""},
        {"  a b  ", " ", "a b"},
        {"\t a \t", " ", "\t a \t"},
        {"xxhixx", "x", "hi"},
        {"", " ", ""},
        {"keep", "", "keep"},
        {"\r\nMain {\r\n", " \t\r\n", "Main {"},
    };
    for (const Case& c : cases) {
        char buf[64];
        strcpy(buf, c.text);
        EXPECT_EQ(strtrim(buf, c.set), buf);
        EXPECT_STREQ(buf, c.expected) << "'" << c.text << "'";
    }
}

// size is the whole buffer including the terminator, and the return value counts the replacements
// made. Searching resumes after the inserted text. Replacing stops at the first match whose result
// would not fit: "aaa" in 6 bytes becomes "bbbba", since a third replacement would need 7. An
// empty search text does nothing.
TEST(Texts, Strreplace) {
    struct Case {
        const char* text;
        size_t size;
        const char* find;
        const char* repl;
        const char* expected;
        int count;
    } cases[] = {
        {"a    b", 64, "  ", " ", "a  b", 2},       // behind each insert
        {"a  b", 64, "  ", " ", "a b", 1},
        {"a\tb\tc", 64, "\t", " ", "a b c", 2},
        {"x", 64, "x", "xx", "xx", 1},              // inserted text not searched
        {"aaa", 64, "a", "bb", "bbbbbb", 3},
        {"aaa", 6, "a", "bb", "bbbba", 2},         // the third would not fit
        {"aaa", 4, "a", "bb", "aaa", 0},
        {"abc", 64, "", "x", "abc", 0},
        {"abcabc", 64, "bc", "", "aa", 2},
        {"none", 64, "zz", "y", "none", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char buf[64];
        strcpy(buf, c.text);
        EXPECT_EQ(strreplace(buf, c.size, c.find, c.repl), c.count);
        EXPECT_STREQ(buf, c.expected);
    }
}

// Both return the length they tried to create, as BSD strlcpy and strlcat do, and always end the
// output within size. strlcat with size 4 on "abc" has no room left, so it returns 3 + 2 = 5.
TEST(Texts, StrlcpyAndStrlcat) {
    struct Case {
        const char* op;
        const char* dst;   // initial content (strlcat)
        const char* src;
        size_t size;
        size_t result;
        const char* expected;
    } cases[] = {
        {"cpy", "", "hello", 10, 5, "hello"},
        {"cpy", "", "hello", 5, 5, "hell"},
        {"cpy", "", "hello", 1, 5, ""},
        {"cpy", "zzzz", "hello", 0, 5, "zzzz"},
        {"cat", "ab", "cd", 10, 4, "abcd"},
        {"cat", "ab", "cdef", 4, 6, "abc"},
        {"cat", "abc", "de", 4, 5, "abc"},
        {"cat", "", "", 1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.dst + " " + c.src);
        char buf[32];
        memset(buf, 'Z', sizeof buf);
        strcpy(buf, c.dst);
        size_t r = strcmp(c.op, "cpy") == 0 ? quill::strlcpy(buf, c.src, c.size)
                                           : quill::strlcat(buf, c.src, c.size);
        EXPECT_EQ(r, c.result);
        EXPECT_STREQ(buf, c.expected);
        // The byte just past what may be written must still be the 'Z' fill. That is size, or the
        // end of the old content when that lies further out.
        EXPECT_EQ(buf[c.size < 31 ? std::max<size_t>(c.size, strlen(c.dst) + 1) : 31], 'Z')
            << "wrote past the size";
    }
    // No terminator within size: nothing written, size + source length.
    char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(quill::strlcat(full, "xyz", 4), 7u);
    EXPECT_EQ(memcmp(full, "abcd", 4), 0);
}

// Runs of delimiters at the start, in the middle or at the end produce no empty tokens. A byte
// above 0x7F works as a delimiter like any other.
TEST(Texts, StrtokR) {
    struct Case {
        std::string text;
        const char* delims;
        std::vector<std::string> tokens;
    } cases[] = {
        {",,a,b,,c,", ",", {"a", "b", "c"}},
        {"abc", ",", {"abc"}},
        {",,,", ",", {}},
        {"", ",", {}},
        {"Song 1\xfe" "by me\xfe" "Ded\xfe", "\xfe", {"Song 1", "by me", "Ded"}},
        {" a\tb ", " \t", {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The tokenizer writes terminators into the text, so it gets a mutable copy ending in NUL.
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        std::vector<std::string> got;
        char* pos = nullptr;
        for (char* t = quill::strtok_r(buf.data(), c.delims, &pos); t; t = quill::strtok_r(nullptr, c.delims, &pos))
            got.push_back(t);
        EXPECT_EQ(got, c.tokens);
        // Once finished, it stays finished.
        EXPECT_EQ(quill::strtok_r(nullptr, c.delims, &pos), nullptr);
        EXPECT_EQ(quill::strtok_r(nullptr, c.delims, &pos), nullptr);
    }
}

// "#include" is found in any letter case, anywhere in the line, and the returned pointer is at its
// '#'. In "##include" the match starts at offset 1.
TEST(Texts, FindIncludeDirective) {
    struct Case {
        const char* line;
        int at;  // -1: none
    } cases[] = {
        {"#include \"a.conf\"", 0},
        {"// #INCLUDE \"a\"", 3},
        {"Folder C:/#Include/x", 10},
        {"##include", 1},
        {"#includ", -1},
        {"include", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        const char* r = FindIncludeDirective(c.line);
        EXPECT_EQ(r ? static_cast<int>(r - c.line) : -1, c.at) << c.line;
    }
}

// Tokens are numbered from 1. Empty pieces between separators and at the start are dropped, yet a
// trailing separator leaves one empty last token: "/a/" gives "a" and "", and "///" gives a single
// "". Index 0 and indexes past the count return null.
TEST(StrTokenizer, SplitAndJoin) {
    struct Case {
        const char* text;
        char sep;
        std::vector<std::string> tokens;
    } cases[] = {
        {"Main", '/', {"Main"}},
        {"a//b", '/', {"a", "b"}},
        {"/a/", '/', {"a", ""}},
        {"", '/', {}},
        {"///", '/', {""}},
        {"OutFile  /x/y z", ' ', {"OutFile", "/x/y", "z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StrTokenizer t(c.text, c.sep);
        ASSERT_EQ(t.TokenCount(), static_cast<int>(c.tokens.size()));
        for (int i = 0; i < t.TokenCount(); i++) EXPECT_EQ(t.GetToken(i + 1), c.tokens[i]);
        EXPECT_EQ(t.GetToken(0), nullptr);
        EXPECT_EQ(t.GetToken(t.TokenCount() + 1), nullptr);
    }

    size_t before = MemLeakLiveBlocks();
    {
        // JoinTokens joins with one separator, treats a first index of 0 as 1, clamps last to the
        // count, and returns an allocated empty string for an empty range. Every result must be
        // freed with ZFREE.
        StrTokenizer t("name  value with   spaces", ' ');
        struct Join {
            int first, last;
            const char* expected;
        } joins[] = {
            {2, 4, "value with spaces"},
            {0, 1, "name"},
            {1, 99, "name value with spaces"},
            {3, 2, ""},
            {5, 9, ""},
        };
        for (const Join& j : joins) {
            char* s = t.JoinTokens(j.first, j.last);
            ASSERT_NE(s, nullptr);
            EXPECT_STREQ(s, j.expected) << j.first << ".." << j.last;
            ZFREE(s);
        }
    }
    // The count is taken before the tokenizer exists, so its own storage must be released too.
    EXPECT_EQ(MemLeakLiveBlocks(), before);
}

// ---- Folders ---------------------------------------------------------------

class EnvGuard {
public:
    // Saves whether each variable was set and its value, and on destruction restores or unsets it.
    // Environment changes therefore do not reach other tests even when a test stops early.
    explicit EnvGuard(std::vector<const char*> names) {
        for (const char* n : names) {
            const char* v = getenv(n);
            saved.push_back({n, v != nullptr, v ? v : ""});
        }
    }
    ~EnvGuard() {
        for (auto& s : saved) {
            if (s.set) setenv(s.name, s.value.c_str(), 1);
            else unsetenv(s.name);
        }
    }

private:
    struct Saved {
        const char* name;
        bool set;
        std::string value;
    };
    std::vector<Saved> saved;
};

void SetOrUnset(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

// A non-empty XDG_DATA_HOME is used first without doubling its separator; failing that, HOME gets
// .local/share; failing that, the program's own folder. The application folder is appended with a
// final separator, created along with missing parents, and returned as an allocation to free with
// ZFREE.
TEST(GetUserConfigFolder, EnvironmentChoices) {
    EnvGuard guard({"XDG_DATA_HOME", "HOME"});
    TempFolder tmp;
    ASSERT_EQ(mkdir(tmp.File("home").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(tmp.File("home/.local").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(tmp.File("home/.local/share").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(tmp.File("xdg").c_str(), 0777), 0);
    std::string xdg = tmp.File("xdg");
    std::string xdgSlash = xdg + "/";
    std::string home = tmp.File("home");
    std::string bareHome = tmp.File("bare-home");
    ASSERT_EQ(mkdir(bareHome.c_str(), 0777), 0);

    char exe[4096];
    // readlink does not add a terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string exeFolder(exe, strrchr(exe, '/') + 1);
    struct stat st;
    // Records whether the folder beside the program already existed, so that only a folder made by
    // this test is removed at the end.
    bool hadExeFolder = stat((exeFolder + "Lumacast").c_str(), &st) == 0;

    struct Case {
        const char* name;
        const char* xdg;
        const char* home;
        std::string expected;
    } cases[] = {
        {"data folder", xdg.c_str(), home.c_str(), xdg + "/Lumacast/"},
        {"data folder ending in separator", xdgSlash.c_str(), nullptr, xdg + "/Lumacast/"},
        {"empty data folder uses the home folder", "", home.c_str(), home + "/.local/share/Lumacast/"},
        {"a new account's missing parents are made", "", bareHome.c_str(), bareHome + "/.local/share/Lumacast/"},
        {"nothing set: the program's folder", nullptr, nullptr, exeFolder + "Lumacast/"},
        {"all empty", "", "", exeFolder + "Lumacast/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetOrUnset("XDG_DATA_HOME", c.xdg);
        SetOrUnset("HOME", c.home);
        char* folder = GetUserConfigFolder();
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(folder, c.expected);
        EXPECT_EQ(stat(folder, &st), 0) << "not created";
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Asking again finds the folder in place.
        char* again = GetUserConfigFolder();
        EXPECT_STREQ(again, folder);
        ZFREE(again);
        ZFREE(folder);
    }
    if (!hadExeFolder) rmdir((exeFolder + "Lumacast").c_str());
}

// A 300-character data folder gives a result cut to 259 characters. The result is simply the start
// of the environment value, with no application folder left in it.
TEST(GetUserConfigFolder, LongPathsStayWithinTheLimit) {
    EnvGuard guard({"XDG_DATA_HOME", "HOME"});
    TempFolder tmp;
    std::string longPath = tmp.File("") + std::string(300, 'p');
    setenv("XDG_DATA_HOME", longPath.c_str(), 1);
    char* folder = GetUserConfigFolder();
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(strlen(folder), 259u);
    EXPECT_EQ(std::string(folder), longPath.substr(0, 259));
    ZFREE(folder);
}

// A set ignores the order in which entries are listed. Reading stops at the first false from Read.
std::set<std::string> ReadAll(DirReader& r) {
    std::set<std::string> names;
    char name[GENLIB_MAX_PATH];
    while (r.Read(name)) names.insert(name);
    return names;
}

TEST(DirReader, ListsEveryEntryWithOrWithoutFinalSeparator) {
    TempFolder tmp;
    tmp.Write("song.mp3", "x");
    tmp.Write(".hidden", "x");
    ASSERT_EQ(mkdir(tmp.File("sub").c_str(), 0777), 0);
    // The listing includes "." and ".." as well as hidden entries.
    const std::set<std::string> expected = {".", "..", "song.mp3", ".hidden", "sub"};

    DirReader r;
    for (std::string path : {tmp.path(), tmp.path() + "/"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(r.Open(path.c_str()));
        EXPECT_EQ(ReadAll(r), expected);
        char name[GENLIB_MAX_PATH];
        EXPECT_FALSE(r.Read(name)) << "stays at the end";
        r.Close();
    }
    // Opened again without closing: starts over.
    ASSERT_TRUE(r.Open(tmp.path().c_str()));
    char name[GENLIB_MAX_PATH];
    ASSERT_TRUE(r.Read(name));
    // Open on a reader that is already open drops the old listing and starts from the first entry
    // again.
    ASSERT_TRUE(r.Open(tmp.path().c_str()));
    EXPECT_EQ(ReadAll(r), expected);
}

// An empty or null path fails Open. A path that cannot be listed, whether missing or a file, still
// opens, and its first Read returns false.
TEST(DirReader, EmptyOrUnreadablePaths) {
    DirReader r;
    char name[GENLIB_MAX_PATH];
    EXPECT_FALSE(r.Open(""));
    EXPECT_FALSE(r.Open(nullptr));
    EXPECT_FALSE(r.Read(name));
    EXPECT_TRUE(r.Open("/nonexistent/folder"));
    EXPECT_FALSE(r.Read(name));
    TempFolder tmp;
    tmp.Write("file", "x");
    EXPECT_TRUE(r.Open(tmp.File("file").c_str()));
    EXPECT_FALSE(r.Read(name)) << "a file is not a folder";
}

// ---- Time ------------------------------------------------------------------

TEST(SafeLocalTime, ConvertsInTheLocalZone) {
    // TZ takes effect through tzset. XYZ-9 is nine hours east of UTC, so time 0 is 09:00. ABC5 is
    // five hours west, so 951782400 (00:00 UTC on 29 February 2000) shows as 19:00 on 28 February,
    // where tm_mon 1 is February and tm_year counts from 1900.
    EnvGuard guard({"TZ"});
    struct Case {
        const char* tz;
        int64_t t;
        int year, mon, mday, hour, min, sec, wday;
    } cases[] = {
        {"UTC0", 0, 70, 0, 1, 0, 0, 0, 4},
        {"XYZ-9", 0, 70, 0, 1, 9, 0, 0, 4},
        // Past 2038: the time value is 64-bit.
        {"UTC0", 4102444800LL + 3661, 200, 0, 1, 1, 1, 1, 5},
        {"ABC5", 951782400LL, 100, 1, 28, 19, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        tzset();
        struct tm out;
        // The 0x55 fill makes any field the conversion left unset show up as a wrong value.
        memset(&out, 0x55, sizeof out);
        ASSERT_EQ(SafeLocalTime(&c.t, &out), &out);
        EXPECT_EQ(out.tm_year, c.year);
        EXPECT_EQ(out.tm_mon, c.mon);
        EXPECT_EQ(out.tm_mday, c.mday);
        EXPECT_EQ(out.tm_hour, c.hour);
        EXPECT_EQ(out.tm_min, c.min);
        EXPECT_EQ(out.tm_sec, c.sec);
        EXPECT_EQ(out.tm_wday, c.wday);
    }
    tzset();
}

// The holder keeps the global lock until released. The calls run on a separate task with a
// 5-second limit, so a call that waited for the lock shows up as a timeout instead of a hang.
TEST(SafeLocalTime, MissingArgumentsTakeNoLock) {
    // Another thread holds the process-wide lock; with an argument missing
    // the call must return at once instead of waiting for it.
    std::promise<void> held, release;
    std::thread holder([&] {
        GlobalLibLock()->Lock();
        held.set_value();
        release.get_future().wait();
        GlobalLibLock()->Unlock();
    });
    held.get_future().wait();
    int64_t t = 0;
    struct tm out;
    auto r = std::async(std::launch::async, [&] {
        return SafeLocalTime(&t, nullptr) == nullptr && SafeLocalTime(nullptr, &out) == nullptr;
    });
    bool quick = r.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Releasing the lock before the checks lets the holder thread finish even when the calls timed
    // out.
    release.set_value();
    holder.join();
    EXPECT_TRUE(quick);
    EXPECT_TRUE(r.get());
}

}  // namespace
