// Deckhand's request record, both ways:
//  - requests with any lines and connection names (odd bytes, quotes,
//    commas, line breaks, invalid UTF-8), with removals, clearings and the
//    show's end, go through the real recorder into a day file, and the
//    history reader gives back every request with the same texts and what
//    became of it, newest first; the history view's export then parses back
//    into the shown rows;
//  - any bytes as a day file go through the reader and the history view;
//    any fields through the CSV writer parse back to themselves.
// Besides crashes and sanitizer reports it stops when a round trip differs,
// a shown callback is missing, or the recorder reports a refused write.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "request_history.h"
#include "request_record.h"

namespace {

// Folder made from the mkdtemp template in LLVMFuzzerInitialize; it holds only the requests
// folder, which RemoveAll deletes before it.
char g_dir[64];
std::string g_folder;  // the record's folder, ending in '/'
// Clock value for one RoundTrip run, set before the recorder starts; FixedNow hands it to the
// recorder, so every written time should read back as IsoLocalTime(g_now).
int64_t g_now;

int64_t FixedNow() {
    return g_now;
}

// Deletes every entry whose name does not start with '.', so each round trip starts with an empty
// folder and its day file holds only that run's requests.
void RemoveFiles() {
    DIR* d = opendir(g_folder.c_str());
    if (d) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                unlink((g_folder + e->d_name).c_str());
        closedir(d);
    }
}

// Files go first because rmdir fails on a folder that still holds entries; then the requests
// folder, then its parent.
void RemoveAll() {
    RemoveFiles();
    rmdir(g_folder.c_str());
    rmdir(g_dir);
}

void Fail(const char* what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

// One request as the reader should give it back; an empty event means no fate was recorded for it.
struct Expected {
    std::string name, connection, song, requester, event;
};

// Gives the word the reader is expected to report as the event for a fate.
const char* FateWord(RequestFate fate) {
    switch (fate) {
        case RequestFate::kRemoved:
            return "removed";
        case RequestFate::kCleared:
            return "cleared";
        case RequestFate::kWaiting:
            return "waiting";
    }
    return "";
}

// The history view over what was read: filtered, counted and exported; the
// export parses back into the rows shown.
void CheckView(const std::vector<HistoryRequest>& requests, const std::string& query) {
    HistoryView view;
    view.Load(requests);
    view.Filter("");
    // An empty query must show every loaded request, and Load must keep every request it is given.
    if (view.Shown() != view.Total() || view.Total() != requests.size())
        Fail("an empty search hides requests");
    view.Filter(query);
    if (view.Shown() > view.Total())
        Fail("more shown than loaded");
    const HistoryCounts counts = view.Counts();
    if (counts.requests != view.Shown() || counts.listeners > counts.requests || counts.top.size() > 5)
        Fail("counts do not match what is shown");
    CountsText(counts);
    std::vector<size_t> rows;
    for (size_t i = 0; i < view.Shown(); ++i)
        rows.push_back(i);
    // An index past the shown rows must be skipped by the export, so the parse below still has
    // Shown() + 1 rows.
    rows.push_back(view.Shown() + 3);  // past the end: skipped
    // The first parsed row is not compared; shown request i must come back as row i + 1, as time,
    // song, requester, connection and fate text.
    const std::vector<std::vector<std::string>> back = ParseCsv(HistoryCsv(view, rows));
    if (back.size() != view.Shown() + 1)
        Fail("the export does not hold one row per shown request");
    for (size_t i = 0; i < view.Shown(); ++i) {
        const HistoryRequest& r = view.At(i);
        const std::vector<std::string> want = {r.time, r.song, r.requester, r.connection, FateText(r)};
        if (back[i + 1] != want)
            Fail("an exported row does not parse back");
    }
    // The copied text is checked only by counting line feeds: exactly one per shown request,
    // whatever the fields hold.
    const std::string clip = HistoryClipboardText(view, rows);
    size_t lines = 0;
    for (char c : clip)
        lines += c == '\n';
    if (lines != view.Shown())
        Fail("the copied text does not hold one line per shown request");
}

void RoundTrip(FuzzedDataProvider& in) {
    RemoveFiles();
    // Any time from 1970 to 2100.
    g_now = in.ConsumeIntegralInRange<int64_t>(0, 4102444800LL);
    RequestRecorder recorder;
    recorder.SetClock(FixedNow);
    std::atomic<int> problems{0};
    // Every refused write calls this handler; any call fails the run once Stop has returned.
    recorder.Start(g_folder, [&](const std::string&) { ++problems; });

    // Serial n is the n-th request handed in, named by RequestName(n).
    std::vector<Expected> expected;  // by serial - 1
    std::atomic<size_t> shownLines{0};
    std::atomic<int> shownCalls{0};
    size_t linesHanded = 0;
    int arrivals = 0;
    std::atomic<int> afterCalls{0};
    int afters = 0;
    const int steps = in.ConsumeIntegralInRange<int>(0, 12);
    for (int s = 0; s < steps; ++s) {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: {
                std::vector<std::string> lines(in.ConsumeIntegralInRange<size_t>(0, 5));
                for (std::string& l : lines)
                    l = in.ConsumeRandomLengthString(120);
                const std::string connection = in.ConsumeRandomLengthString(40);
                for (size_t i = 0; i < lines.size(); i += 2)
                    expected.push_back(Expected{recorder.RequestName(expected.size() + 1), connection, lines[i],
                                                i + 1 < lines.size() ? lines[i + 1] : std::string(), ""});
                linesHanded += lines.size();
                ++arrivals;
                const size_t count = lines.size();
                // count is captured by value because it is local to this case; the callback must
                // report one ID per line handed in (5 lines give 5 IDs), not one per request.
                recorder.Arrive(lines, connection, [&, count](const std::vector<uint64_t>& ids) {
                    if (ids.size() != count)
                        Fail("a shown callback without one id per line");
                    shownLines += ids.size();
                    ++shownCalls;
                });
                break;
            }
            case 1: {
                const RequestFate fate = (RequestFate)in.ConsumeIntegralInRange<int>(0, 2);
                std::vector<uint64_t> serials(in.ConsumeIntegralInRange<size_t>(0, 4));
                for (uint64_t& serial : serials) {
                    // Serial 0 and up to two serials past the last request are also tried, and the
                    // recorder must ignore them.
                    serial = in.ConsumeIntegralInRange<uint64_t>(0, expected.size() + 2);
                    // Only the first fate of a request counts; unknown ones are skipped.
                    if (serial >= 1 && serial <= expected.size() && expected[serial - 1].event.empty())
                        expected[serial - 1].event = FateWord(fate);
                }
                recorder.Resolve(serials, fate);
                break;
            }
            // Requests that have no fate yet become waiting. Because their event is then set, a
            // later Resolve leaves them unchanged.
            case 2:
                for (Expected& e : expected)
                    if (e.event.empty())
                        e.event = "waiting";
                recorder.EndShow();
                break;
            case 3:
                ++afters;
                recorder.After([&] { ++afterCalls; });
                break;
        }
    }
    // Stop comes before the counters are checked; every shown and After callback, and any problem
    // report, must have run by the time it returns.
    recorder.Stop();
    if (problems)
        Fail("the recorder reported a refused write");
    if (shownCalls != arrivals || shownLines != linesHanded || afterCalls != afters)
        Fail("a shown callback did not run");

    std::vector<HistoryRequest> out;
    std::string error;
    // The clock never moves, so every request is in the one day file named for g_now.
    if (!ReadRequestDay(g_folder + RequestDayFileName(g_now), &out, &error))
        Fail(("the day cannot be read: " + error).c_str());
    if (out.size() != expected.size()) {
        fprintf(stderr, "%zu requests written, %zu read\n", expected.size(), out.size());
        abort();
    }
    const std::string time = IsoLocalTime(g_now);
    for (size_t i = 0; i < out.size(); ++i) {
        const HistoryRequest& r = out[i];
        // The reader lists newest first, so out[i] is matched against expected counted from the
        // end.
        const Expected& e = expected[expected.size() - 1 - i];
        if (r.name != e.name || r.time != time || r.connection != e.connection || r.song != e.song ||
            r.requester != e.requester || r.event != e.event || r.eventTime != (e.event.empty() ? "" : time)) {
            fprintf(stderr, "request %s does not read back as written\n", e.name.c_str());
            abort();
        }
    }
    CheckView(out, in.ConsumeRandomLengthString(40));
}

void RawDay(FuzzedDataProvider& in) {
    std::vector<std::string> fields(in.ConsumeIntegralInRange<size_t>(1, 6));
    for (std::string& f : fields)
        f = in.ConsumeRandomLengthString(60);
    // Any fields, including commas, quotes and line breaks, must come back from one CSV line as
    // exactly one record equal to the fields.
    const std::vector<std::vector<std::string>> back = ParseCsv(CsvLine(fields));
    if (back.size() != 1 || back[0] != fields)
        Fail("a CSV line does not parse back to its fields");
    const std::string query = in.ConsumeRandomLengthString(40);
    // Called only to exercise folding on odd bytes; the result is not used.
    FoldForSearch(query);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    ParseCsv(bytes);
    const std::string path = g_folder + "2026-12-17.csv";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
        Fail("cannot write the day file");
    std::vector<HistoryRequest> out;
    std::string error;
    // The reader must accept any bytes as a day file; returning false for any content fails the
    // run.
    if (!ReadRequestDay(path, &out, &error))
        Fail("a written day cannot be read");
    for (const HistoryRequest& r : out) {
        // Results are discarded; these run only to exercise each field the reader produced.
        FateText(r);
        ClockOf(r.time);
    }
    CheckView(out, query);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    strcpy(g_dir, "/dev/shm/request_record_fuzz_XXXXXX");
    if (!mkdtemp(g_dir)) {
        strcpy(g_dir, "/tmp/request_record_fuzz_XXXXXX");
        if (!mkdtemp(g_dir))
            abort();
    }
    // The record folder is a subfolder, so RemoveFiles can empty it without touching anything
    // else.
    g_folder = std::string(g_dir) + "/requests/";
    if (mkdir(g_folder.c_str(), 0700) != 0)
        abort();
    atexit(RemoveAll);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The first input byte picks the mode: writing through the recorder and reading back, or raw
    // bytes as a day file.
    if (in.ConsumeBool())
        RoundTrip(in);
    else
        RawDay(in);
    return 0;
}
