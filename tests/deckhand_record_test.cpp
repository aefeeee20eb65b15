// Deckhand's request record without a display: the CSV file per day as
// Python's csv module reads it, state changes appended, the sync before a
// request is shown, a full or read-only file system (a small tmpfs), the
// retention, the move of old files into Deckhand's folder, and the history's
// search, counts and export.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "data_folder.h"
#include "deckhand_record_util.h"
#include "request_history.h"
#include "request_record.h"
#include "support_test_util.h"
#include "textfile.h"

using recordtest::PythonCsvRows;

namespace {

// The result of ReadTextFile is not checked. The assertions on the returned text are what catch a
// failed read.
std::string ReadAll(const std::string& path)
{
    std::string text;
    ReadTextFile(path, &text, nullptr, (size_t)1 << 30);
    return text;
}

// Returns only the permission bits, such as 0600, or -1 when stat fails, so a missing path fails
// the mode check instead of passing.
int Mode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : -1;
}

// The recorder reads time only through TestNow, so each test moves the clock by setting g_now. It
// is atomic because the recorder's thread reads it while the test thread writes it.
std::atomic<int64_t> g_now{0};
int64_t TestNow()
{
    return g_now.load();
}

// 2026-12-17 12:00:00 UTC.
constexpr int64_t kNoon = 1797508800;
// Seconds per day, used to name day files whole days before kNoon.
constexpr int64_t kDay = 86400;

// What the recorder's sync thread hands on, collected for the test.
class Shown {
public:
    // The returned callback first runs whenShown, which lets a test look at the disk at the exact
    // moment of hand-on. It then stores the id list under the mutex and wakes WaitFor.
    RequestRecorder::ShownFn Fn(std::function<void()> whenShown = nullptr)
    {
        return [this, whenShown](const std::vector<uint64_t>& ids) {
            if (whenShown)
                whenShown();
            std::lock_guard<std::mutex> hold(m_);
            ids_.push_back(ids);
            cv_.notify_all();
        };
    }
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> hold(m_);
        // The wait is bounded at 20 s, so a request that is never handed on fails the test instead
        // of hanging it.
        return cv_.wait_for(hold, std::chrono::seconds(20), [&] { return ids_.size() >= n; });
    }
    std::vector<std::vector<uint64_t>> ids()
    {
        std::lock_guard<std::mutex> hold(m_);
        return ids_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::vector<uint64_t>> ids_;
};

class RecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // TZ=UTC and tzset make local time equal UTC, so day file names and the "+00:00" offsets
        // in rows match on any machine. The clock is set before any Start.
        setenv("TZ", "UTC", 1);
        tzset();
        folder_ = tmp_.path() + "/requests/";
        g_now = kNoon;
        recorder_.SetClock(TestNow);
    }
    // Stopping here ends the recorder's thread even when an assertion left the test early.
    void TearDown() override { recorder_.Stop(); }
    std::string DayFile(int64_t t = kNoon) { return folder_ + RequestDayFileName(t); }

    TempFolder tmp_;
    std::string folder_;
    RequestRecorder recorder_;
    std::vector<std::string> problems_;
    std::mutex problemsMutex_;
    // The problem callback may run on the recorder's thread, so texts are collected under
    // problemsMutex_.
    RequestRecorder::ProblemFn Problems()
    {
        return [this](const std::string& text) {
            std::lock_guard<std::mutex> hold(problemsMutex_);
            problems_.push_back(text);
        };
    }
};

TEST_F(RecordTest, ARequestIsOnTheDiskBeforeItIsHandedOnToBeShown)
{
    recorder_.Start(folder_, Problems());
    Shown shown;
    std::string seenWhenShown;
    // seenWhenShown is read inside the callback, before the ids are stored. It therefore holds the
    // file exactly as it was when the packet was handed on.
    recorder_.Arrive({"Song A", "Requested by ana", "Song B", "Requested by bo"}, "Studio",
                     shown.Fn([&] { seenWhenShown = ReadAll(DayFile()); }));
    ASSERT_TRUE(shown.WaitFor(1));
    // Finding the second request's row proves the whole packet was on disk before the callback
    // ran, not just the first request.
    EXPECT_NE(seenWhenShown.find("\"Song B\",\"Requested by bo\""), std::string::npos) << seenWhenShown;
    // Two requests of two lines each: the ids say which line is whose.
    std::vector<uint64_t> ids = shown.ids()[0];
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[2], ids[3]);
    EXPECT_NE(ids[0], ids[2]);
    // The day file is 0600 and its folder 0700, so both are readable by the owner only.
    EXPECT_EQ(Mode(DayFile()), 0600);
    EXPECT_EQ(Mode(folder_), 0700);
    EXPECT_EQ(RequestDayFileName(kNoon), "2026-12-17.csv");
}

TEST_F(RecordTest, OddTextsAreCsvThatPythonsCsvModuleReadsBackUnchanged)
{
    const std::string longLine(4000, 'L');
    const std::vector<std::vector<std::string>> requests = {
        {"Artist, with comma - Title", "Requested by a,b"},
        {"He said \"hello\"", "\"quoted\" requester"},
        {"two\r\nlines", "line\nfeed"},
        {"<b>Markup</b> &amp; <script>x</script>", "=cmd|' /C calc'!A0"},
        {longLine, "long"},
        {"Café – Ünïcödé ♫ 日本", "Requested by Zoë"},
        {"\xEF\xBF\xBD replaced byte", "Requested by x"},
        {"a lone line"},
    };
    recorder_.Start(folder_, Problems());
    Shown shown;
    for (const auto& r : requests)
        recorder_.Arrive(r, "Connection \"One\", A", shown.Fn());
    ASSERT_TRUE(shown.WaitFor(requests.size()));
    // EndShow appends a "waiting" row for each unsettled request, and Stop writes what is queued
    // before the file is read back.
    recorder_.EndShow();
    recorder_.Stop();

    std::string error;
    std::vector<std::vector<std::string>> rows = PythonCsvRows(DayFile(), &error);
    ASSERT_EQ(error, "");
    // The file holds one header row, then one "arrived" row and one "waiting" row per request: 1 +
    // 2 × 8 = 17.
    ASSERT_EQ(rows.size(), 1 + 2 * requests.size());
    EXPECT_EQ(rows[0], (std::vector<std::string>{"request", "time", "connection", "song", "requester", "event"}));
    for (size_t i = 0; i < requests.size(); ++i) {
        const std::vector<std::string>& row = rows[1 + i];
        ASSERT_EQ(row.size(), 6u) << i;
        EXPECT_EQ(row[1], "2026-12-17T12:00:00+00:00");
        EXPECT_EQ(row[2], "Connection \"One\", A");
        EXPECT_EQ(row[3], requests[i][0]);
        // The single-line request gets an empty requester field.
        EXPECT_EQ(row[4], requests[i].size() > 1 ? requests[i][1] : "");
        EXPECT_EQ(row[5], "arrived");
        // The show's end names each request once, as still waiting.
        const std::vector<std::string>& end = rows[1 + requests.size() + i];
        EXPECT_EQ(end[5], "waiting");
        EXPECT_EQ(end[0], row[0]);
    }
    // Our own reader agrees with Python's.
    std::vector<HistoryRequest> back;
    // ReadRequestDay folds each request's rows into one entry carrying its latest event, and
    // returns the entries newest first.
    ASSERT_TRUE(ReadRequestDay(DayFile(), &back, &error));
    ASSERT_EQ(back.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        const HistoryRequest& r = back[requests.size() - 1 - i];  // newest first
        EXPECT_EQ(r.song, requests[i][0]);
        EXPECT_EQ(r.event, "waiting");
    }
}

TEST_F(RecordTest, StateChangesAreAppendedNamingTheRequestAndNothingIsRewritten)
{
    recorder_.Start(folder_, Problems());
    Shown shown;
    // Three requests of two lines each give six ids: ids[0] is "one" and ids[2] is "two".
    recorder_.Arrive({"one", "ana", "two", "bo", "three", "cy"}, "Studio", shown.Fn());
    ASSERT_TRUE(shown.WaitFor(1));
    std::vector<uint64_t> ids = shown.ids()[0];
    const std::string before = ReadAll(DayFile());
    g_now = kNoon + 60;
    // Each state change happens at a later clock time, so its fate text shows when it happened.
    recorder_.Resolve({ids[0]}, RequestFate::kRemoved);
    g_now = kNoon + 120;
    recorder_.Resolve({ids[2], ids[0]}, RequestFate::kCleared);  // the first one is settled already
    g_now = kNoon + 180;
    recorder_.EndShow();
    EXPECT_EQ(recorder_.Unsettled(), 0u);
    recorder_.Stop();  // what is queued is written first
    const std::string after = ReadAll(DayFile());
    // The earlier contents must be an exact prefix of the later file, which proves state changes
    // are only appended.
    EXPECT_EQ(after.compare(0, before.size(), before), 0) << "the file was rewritten";

    std::vector<HistoryRequest> back;
    std::string error;
    ASSERT_TRUE(ReadRequestDay(DayFile(), &back, &error));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[2].song, "one");
    EXPECT_EQ(FateText(back[2]), "removed 12:01:00");
    EXPECT_EQ(FateText(back[1]), "cleared 12:02:00");
    EXPECT_EQ(FateText(back[0]), "waiting at show end 12:03:00");
    // Header, 3 arrivals and 3 state rows make 7 lines. The second resolve of "one" wrote nothing.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1 + 3 + 3);
}

TEST_F(RecordTest, AShowThroughMidnightSettlesRequestsInTheDayFileThatHoldsThem)
{
    // kNoon plus 12 hours less 30 seconds.
    const int64_t lateEvening = kNoon + 12 * 3600 - 30;  // 23:59:30
    g_now = lateEvening;
    recorder_.Start(folder_, Problems());
    Shown shown;
    recorder_.Arrive({"late", "ana"}, "Studio", shown.Fn());
    ASSERT_TRUE(shown.WaitFor(1));
    // One minute later is past midnight, so "early" goes to the next day's file.
    g_now = lateEvening + 60;  // the next day
    recorder_.Arrive({"early", "bo"}, "Studio", shown.Fn());
    ASSERT_TRUE(shown.WaitFor(2));
    // Removing "late" is recorded in yesterday's file, where its arrival row is, not in today's
    // file.
    recorder_.Resolve({shown.ids()[0][0]}, RequestFate::kRemoved);
    recorder_.Stop();
    std::vector<HistoryRequest> yesterday, today;
    std::string error;
    ASSERT_TRUE(ReadRequestDay(DayFile(lateEvening), &yesterday, &error));
    ASSERT_TRUE(ReadRequestDay(DayFile(lateEvening + 60), &today, &error));
    ASSERT_EQ(yesterday.size(), 1u);
    ASSERT_EQ(today.size(), 1u);
    EXPECT_EQ(yesterday[0].event, "removed");
    EXPECT_EQ(today[0].song, "early");
    // "early" is still unsettled and no EndShow ran, so it has no state row and its event is
    // empty.
    EXPECT_EQ(today[0].event, "");
}

// A file system that refuses the writes: said once, every request still
// handed on to be shown, and once there is room again the file goes on as
// valid CSV without half a record.
TEST_F(RecordTest, AFullOrReadOnlyFileSystemIsSaidOnceAndTheShowGoesOn)
{
    // The body runs twice on the one fixture recorder, once with a full tmpfs and once with a
    // read-only one.
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "full");
        TempFolder mountPoint;
        // The file system is only 64 KiB. The test is skipped where such a tmpfs cannot be
        // mounted.
        recordtest::SmallTmpfs fs(mountPoint.path(), 64 * 1024);
        if (!fs.ok())
            GTEST_SKIP() << "no tmpfs: " << fs.why();
        const std::string folder = mountPoint.path() + "/requests/";
        // Cleared because the second pass reuses the fixture's problem list.
        problems_.clear();
        recorder_.Start(folder, Problems());
        Shown shown;
        recorder_.Arrive({"before", "ana"}, "Studio", shown.Fn());
        ASSERT_TRUE(shown.WaitFor(1));
        if (readOnly) {
            // A file system turned read-only between two runs: the next
            // start cannot open the day's file.
            recorder_.Stop();
            ASSERT_EQ(mount(nullptr, mountPoint.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                << strerror(errno);
            recorder_.Start(folder, Problems());
        } else {
            // Fill uses up the remaining space, so the next day file writes fail with no space
            // left.
            ASSERT_TRUE(fs.Fill("filler"));
        }
        // Each request larger than what may be left over.
        const std::string big(5000, 'B');
        // Each request is over 5000 bytes, more than any space Fill may have left.
        for (int i = 0; i < 5; ++i)
            recorder_.Arrive({big + std::to_string(i), "bo"}, "Studio", shown.Fn());
        // Seven callbacks are expected: "before" plus five failed requests make six, none held
        // back by the refused writes.
        ASSERT_TRUE(shown.WaitFor(6)) << "a request was held back";
        {
            std::lock_guard<std::mutex> hold(problemsMutex_);
            // Five refused writes, or a refused open, give exactly one problem text. That text
            // names the system's error and the folder.
            ASSERT_EQ(problems_.size(), 1u);
            EXPECT_NE(problems_[0].find(readOnly ? "Read-only file system" : "No space left on device"),
                      std::string::npos)
                << problems_[0];
            EXPECT_NE(problems_[0].find(folder), std::string::npos) << problems_[0];
        }
        // Space or write access is restored before "after" arrives, so that request must be
        // written in full.
        if (readOnly)
            ASSERT_EQ(mount(nullptr, mountPoint.path().c_str(), nullptr, MS_REMOUNT, nullptr), 0);
        else
            ASSERT_EQ(unlink((mountPoint.path() + "/filler").c_str()), 0);
        recorder_.Arrive({"after", "cy"}, "Studio", shown.Fn());
        ASSERT_TRUE(shown.WaitFor(7));
        recorder_.Stop();
        std::string error;
        std::vector<std::vector<std::string>> rows = PythonCsvRows(folder + RequestDayFileName(kNoon), &error);
        ASSERT_EQ(error, "");
        std::vector<std::string> songs;
        for (const auto& row : rows) {
            ASSERT_EQ(row.size(), 6u);
            songs.push_back(row[3]);
        }
        // Every row has six fields, and the song column holds only the header, "before" and
        // "after". No big request appears, not even in part.
        EXPECT_EQ(songs, (std::vector<std::string>{"song", "before", "after"}));
    }
}

TEST_F(RecordTest, RetentionRemovesOnlyTheDaysOlderThanItKeeps)
{
    ASSERT_TRUE(SysMakePrivateFolder(folder_.c_str()));
    // Each pair is an age in days before kNoon and whether its file must survive a 90-day
    // retention. Day 90 stays and day 91 goes.
    const std::vector<std::pair<int64_t, bool>> days = {
        {0, true}, {1, true}, {90, true}, {91, false}, {400, false}};
    for (const auto& d : days)
        ASSERT_TRUE(WriteTextFileAtomically(folder_ + RequestDayFileName(kNoon - d.first * kDay), "x\n", nullptr));
    // These names are not valid day file names: a non-date name, an impossible date and an extra
    // suffix. Pruning must leave them alone.
    for (const char* other : {"notes.txt", "2026-13-45.csv", "1999-01-01.csv.bak"})
        ASSERT_TRUE(WriteTextFileAtomically(folder_ + other, "x\n", nullptr));

    EXPECT_TRUE(PruneRequestRecord(folder_, kNoon, 0).empty()) << "0 keeps every day";
    std::vector<std::string> removed = PruneRequestRecord(folder_, kNoon, 90);
    // Only the files 91 and 400 days old are removed.
    EXPECT_EQ(removed.size(), 2u);
    for (const auto& d : days)
        EXPECT_EQ(access((folder_ + RequestDayFileName(kNoon - d.first * kDay)).c_str(), F_OK) == 0, d.second)
            << d.first << " days old";
    for (const char* other : {"notes.txt", "2026-13-45.csv", "1999-01-01.csv.bak"})
        EXPECT_EQ(access((folder_ + other).c_str(), F_OK), 0) << other;
}

TEST_F(RecordTest, OldFilesMoveIntoDeckhandsFolderAndTheNewPlaceWins)
{
    const std::string oldFolder = tmp_.path() + "/share/";
    // The new folder sits inside the old one, so the move happens between nested folders.
    const std::string newFolder = oldFolder + "Lumacast/deckhand/";
    ASSERT_EQ(mkdir(oldFolder.c_str(), 0700), 0);
    // Pins only at the old place; options at both; the certificate only new.
    ASSERT_TRUE(WriteTextFileAtomically(oldFolder + "deckhand_pins.txt", "old pins\n", nullptr));
    ASSERT_TRUE(WriteTextFileAtomically(oldFolder + "deckhand_options.txt", "old options\n", nullptr));
    ASSERT_TRUE(SysMakePrivateFolder(newFolder.c_str()));
    ASSERT_TRUE(WriteTextFileAtomically(newFolder + "deckhand_options.txt", "new options\n", nullptr));
    ASSERT_TRUE(WriteTextFileAtomically(newFolder + "client.pem", "new pem\n", nullptr));

    // A file only at the old place is moved. A file at both places stays where it is, and the new
    // copy is used. A file only at the new place is left with no trace line. The requests folder
    // is created with mode 0700.
    std::vector<std::string> trace = PrepareDeckhandFolder(oldFolder, newFolder);
    EXPECT_EQ(ReadAll(newFolder + "deckhand_pins.txt"), "old pins\n");
    EXPECT_NE(access((oldFolder + "deckhand_pins.txt").c_str(), F_OK), 0) << "moved, not copied";
    EXPECT_EQ(ReadAll(newFolder + "deckhand_options.txt"), "new options\n");
    EXPECT_EQ(ReadAll(oldFolder + "deckhand_options.txt"), "old options\n") << "the old file is left";
    EXPECT_EQ(ReadAll(newFolder + "client.pem"), "new pem\n");
    EXPECT_EQ(Mode(newFolder + "requests"), 0700);
    // client.pem existed only at the new place, so it adds no line and the trace has just two.
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0], "Moved " + oldFolder + "deckhand_pins.txt to " + newFolder + "deckhand_pins.txt");
    EXPECT_EQ(trace[1], "Left " + oldFolder + "deckhand_options.txt where it is: " + newFolder +
                            "deckhand_options.txt is used");
    // A second start finds nothing more to move and names the left file once.
    trace = PrepareDeckhandFolder(oldFolder, newFolder);
    EXPECT_EQ(trace.size(), 1u);
}

TEST(RequestHistory, SearchIgnoresCaseAndAccentsAcrossAllColumns)
{
    struct Case {
        const char* text;
        const char* folded;
    } cases[] = {
        {"ABC xyz", "abc xyz"},       {"Café Ünïcödé", "cafe unicode"}, {"ŁÓDŹ Ōsaka", "lodz osaka"},
        {"Straße", "straße"},         {"ΆΛΦΑ", "αλφα"},                {"ЁЛКА", "елка"},
        {"\xff\xfe broken", "\xff\xfe broken"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FoldForSearch(c.text), c.folded) << c.text;

    // Each entry holds name, time, connection, song, requester, event and the event's time, newest
    // first as ReadRequestDay returns them.
    std::vector<HistoryRequest> day = {
        {"r3", "2026-12-17T21:00:00+00:00", "Studio B", "Björk - Jóga", "Requested by Zoë", "", ""},
        {"r2", "2026-12-17T20:30:00+00:00", "Studio A", "Nina Simone - Feeling Good", "Requested by zoe", "removed",
         "2026-12-17T20:31:00+00:00"},
        {"r1", "2026-12-17T20:00:00+00:00", "Studio A", "Joga remix", "Requested by Ana", "cleared",
         "2026-12-17T20:10:00+00:00"},
    };
    HistoryView view;
    view.Load(day);
    struct Query {
        const char* query;
        std::vector<std::string> names;
    } queries[] = {
        {"", {"r3", "r2", "r1"}},      {"JOGA", {"r3", "r1"}},      {"zoe", {"r3", "r2"}},
        {"nina good", {"r2"}},    {"joga zoë", {"r3"}},        {"removed", {"r2"}},
        {"20:00", {"r1"}},             {"nothing here", {}},
    };
    for (const Query& q : queries) {
        // Every word of the query must match some folded column. "joga zoë" matches only r3,
        // because r1's requester is Ana, and "20:00" matches only r1's time. An empty query shows
        // every entry in loaded order.
        view.Filter(q.query);
        std::vector<std::string> names;
        for (size_t i = 0; i < view.Shown(); ++i)
            names.push_back(view.At(i).name);
        EXPECT_EQ(names, q.names) << q.query;
    }
}

TEST(RequestHistory, CountsNameTheFiveWhoAskedMost)
{
    std::vector<HistoryRequest> day;
    const std::vector<std::pair<std::string, int>> asked = {{"Requested by ana", 5}, {"Requested by Bo", 4},
                                                            {"Requested by cy", 3},  {"Requested by dee", 2},
                                                            {"Requested by ed", 2},  {"Requested by fay", 1}};
    for (const auto& a : asked)
        for (int i = 0; i < a.second; ++i)
            day.push_back({"r", "2026-12-17T20:00:00+00:00", "S", "song", a.first, "", ""});
    // "Requested by BO" is counted with "Requested by Bo", which gives 5. It is listed under the
    // first spelling, and the total is 17 + 1 = 18 requests from 6 listeners.
    day.push_back({"r", "2026-12-17T20:00:00+00:00", "S", "song", "Requested by BO", "", ""});
    HistoryView view;
    view.Load(day);
    HistoryCounts c = view.Counts();
    EXPECT_EQ(c.requests, 18u);
    EXPECT_EQ(c.listeners, 6u);
    // Only the five largest counts are named, so fay is left out.
    EXPECT_EQ(CountsText(c), "18 requests from 6 listeners\nMost requests: Requested by ana (5), Requested by Bo (5), "
                             "Requested by cy (3), Requested by dee (2), Requested by ed (2)");
    view.Filter("fay");
    // A count of one takes the singular. With nothing shown, the "Most requests" line is dropped.
    EXPECT_EQ(CountsText(view.Counts()), "1 request from 1 listener\nMost requests: Requested by fay (1)");
    view.Filter("nobody");
    EXPECT_EQ(CountsText(view.Counts()), "0 requests from 0 listeners");
}

TEST(RequestHistory, ExportAndCopyHoldWhatIsShown)
{
    std::vector<HistoryRequest> day = {
        {"r2", "2026-12-17T20:30:00+00:00", "A", "Song, \"two\"", "Requested\tby bo", "", ""},
        {"r1", "2026-12-17T20:00:00+00:00", "A", "one", "ana", "removed", "2026-12-17T20:01:00+00:00"},
    };
    HistoryView view;
    view.Load(day);
    // In the CSV every field is quoted, inner quotes are doubled and lines end in CRLF. Song comes
    // before requester, and an empty event reads "waiting".
    EXPECT_EQ(HistoryCsv(view, {0, 1}),
              "\"time\",\"song\",\"requester\",\"connection\",\"what became of it\"\r\n"
              "\"2026-12-17T20:30:00+00:00\",\"Song, \"\"two\"\"\",\"Requested\tby bo\",\"A\",\"waiting\"\r\n"
              "\"2026-12-17T20:00:00+00:00\",\"one\",\"ana\",\"A\",\"removed 20:01:00\"\r\n");
    // Clipboard text keeps only hh:mm:ss of the time, separates fields with tabs and ends in LF.
    // The tab inside r2's requester becomes a space.
    EXPECT_EQ(HistoryClipboardText(view, {1}), "20:00:00\tone\tana\tA\tremoved 20:01:00\n");
    EXPECT_EQ(HistoryClipboardText(view, {0}), "20:30:00\tSong, \"two\"\tRequested by bo\tA\twaiting\n");
    view.Filter("two");
    // Once filtered to "two" only one entry is shown, so index 1 brings in nothing and r1 is left
    // out of the export.
    EXPECT_EQ(HistoryCsv(view, {0, 1}).find("\"one\""), std::string::npos) << "only what is shown";
}

}  // namespace
