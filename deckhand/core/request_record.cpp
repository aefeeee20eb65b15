/*
 * Records each arriving request as a CSV row in a file per local day, and later appends what
 * became of it to that same file. Arrive, Resolve, EndShow and After only queue Waiting items
 * under mutex_, and the single sync thread running SyncLoop drains them in order. It appends each
 * item's text, syncs each touched file once per batch, and then runs the shown callbacks.
 * unsettled_ maps each serial to the file it arrived in, so a fate line follows its request across
 * midnight. Start must run before any recording happens, and Stop drains the queue before joining
 * the thread. ReadRequestDay parses a day back and joins fate rows onto arrival rows by request
 * name.
 */
#include "request_record.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <unordered_map>

#include "sys.h"
#include "textfile.h"

namespace {

// Read and written from any thread; SetRequestRetentionDays keeps it within 0 to
// kMaxRequestRetentionDays.
std::atomic<int> g_retentionDays{kDefaultRequestRetentionDays};

const char kHeader[] = "request,time,connection,song,requester,event";

int64_t SystemNow()
{
    return (int64_t)time(nullptr);
}

const char* FateName(RequestFate fate)
{
    // Gives the word written in the event column; a value outside the three cases yields an empty
    // string.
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

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Moves January and February to the end of the previous year, so the leap day is the last day
    // of the shifted year and needs no special case.
    y -= m <= 2;
    // Floor division, so negative years still land in the right 400-year era.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    // Day of the year counted from March: m=3 gives (153*0+2)/5 = 0, and m=1 gives (153*10+2)/5 =
    // 306, plus d-1.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant moves the count so that the epoch named above comes out as day 0.
    return era * 146097 + (int64_t)doe - 719468;
}

bool LocalDay(int64_t t, struct tm* tm)
{
    // A false return makes callers fall back: an empty time, "unknown-day.csv", or no pruning.
    return SysLocalTime(t, tm);
}

}  // namespace

int RequestRetentionDays()
{
    return g_retentionDays.load();
}

void SetRequestRetentionDays(int days)
{
    // Clamps the value, so -5 is stored as 0 (keep everything) and 50000 as 36500.
    g_retentionDays.store(std::max(0, std::min(days, kMaxRequestRetentionDays)));
}

std::string RequestRecordFolder()
{
    // Ends with the separator, so Append can join folder and day file name directly.
    return DeckhandDataFolder() + "requests" + kSysPathSepChar;
}

std::string CsvLine(const std::vector<std::string>& fields)
{
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            out += ',';
        // Every field is quoted and each inner quote is doubled: a"b becomes "a""b". An empty
        // field list gives just CRLF.
        out += '"';
        for (char c : fields[i]) {
            if (c == '"')
                out += '"';
            out += c;
        }
        out += '"';
    }
    out += "\r\n";
    return out;
}

namespace {

// Calls row(fields) for each row of text (see ParseCsv). Quoted fields are
// copied in runs between their doubled quotes, plain ones whole.
template <class RowFn>
void ForEachCsvRow(const std::string& text, RowFn row)
{
    // Reused for each row; the callback may move strings out of it.
    std::vector<std::string> fields;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        fields.clear();
        bool rowDone = false;
        while (!rowDone) {
            std::string field;
            if (p < end && *p == '"') {
                ++p;
                while (true) {
                    // Finds the next quote, so the run before it is copied in one append.
                    const char* q = static_cast<const char*>(memchr(p, '"', (size_t)(end - p)));
                    if (!q)
                        return;  // cut off inside a quoted field: the row is dropped
                    field.append(p, (size_t)(q - p));
                    p = q + 1;
                    // A doubled quote stands for one literal quote, and the field goes on.
                    if (p < end && *p == '"') {
                        field += '"';
                        ++p;
                        continue;
                    }
                    break;
                }
            }
            // Up to the next comma or line end (after a quoted field: what
            // a lenient reader keeps of a damaged one).
            const char* q = p;
            // After a quoted field this scan starts behind the closing quote, so stray text before
            // the separator is still kept.
            while (q < end && *q != ',' && *q != '\n')
                ++q;
            const char* stop = q;
            // A CR is stripped only right before LF or at the end of text, so a CR inside a field
            // before a comma stays.
            if (stop > p && *(stop - 1) == '\r' && (q == end || *q == '\n'))
                --stop;
            field.append(p, (size_t)(stop - p));
            fields.push_back(std::move(field));
            p = q;
            if (p < end && *p == ',') {
                ++p;
                continue;
            }
            rowDone = true;
            if (p < end)
                ++p;  // the line feed
        }
        // Text that ends in a line feed yields no extra empty row, and empty text yields no rows
        // at all.
        row(fields);
    }
}

}  // namespace

std::vector<std::vector<std::string>> ParseCsv(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    ForEachCsvRow(text, [&](std::vector<std::string>& fields) { rows.push_back(fields); });
    return rows;
}

std::string IsoLocalTime(int64_t t)
{
    struct tm tm;
    if (!LocalDay(t, &tm))
        return "";
    // tm_gmtoff is seconds east of UTC: 3600 becomes +01:00, and -19800 becomes -05:30.
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0)
        off = -off;
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600, (off % 3600) / 60);
    return buf;
}

std::string RequestDayFileName(int64_t t)
{
    struct tm tm;
    if (!LocalDay(t, &tm))
        return "unknown-day.csv";
    char buf[32];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d.csv", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

bool DayNumberOfName(const std::string& name, int64_t* day)
{
    // Positions 0 to 9 must be digits, with dashes at positions 4 and 7.
    if (name.size() < 10)
        return false;
    for (size_t i = 0; i < 10; ++i) {
        bool dash = i == 4 || i == 7;
        if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9'))
            return false;
    }
    // stoi cannot throw here because every character was checked to be a digit.
    int y = std::stoi(name.substr(0, 4)), m = std::stoi(name.substr(5, 2)), d = std::stoi(name.substr(8, 2));
    if (m < 1 || m > 12 || d < 1 || d > 31)
        return false;
    *day = DaysFromCivil(y, (unsigned)m, (unsigned)d);
    return true;
}

std::vector<std::string> RecordedDayFiles(const std::string& folder)
{
    std::vector<std::string> names;
    SysDirSearch* dir = SysDirOpen(folder.c_str());
    if (!dir)
        return names;
    char name[1024];
    SysDirEntryKind kind;
    int64_t day;
    while (SysDirNext(dir, name, sizeof(name), &kind)) {
        std::string n = name;
        // Exactly 14 characters: a 10-character date followed by ".csv".
        if (n.size() == 14 && n.compare(10, 4, ".csv") == 0 && DayNumberOfName(n, &day))
            names.push_back(n);
    }
    SysDirClose(dir);
    // YYYY-MM-DD names sort in date order as plain strings, so a reverse sort puts the newest
    // first.
    std::sort(names.rbegin(), names.rend());
    return names;
}

std::vector<std::string> PruneRequestRecord(const std::string& folder, int64_t now, int days)
{
    std::vector<std::string> removed;
    struct tm tm;
    // A days value of 0 or below, or a failed local time, keeps every file.
    if (days <= 0 || !LocalDay(now, &tm))
        return removed;
    const int64_t today = DaysFromCivil(tm.tm_year + 1900, (unsigned)tm.tm_mon + 1, (unsigned)tm.tm_mday);
    for (const std::string& name : RecordedDayFiles(folder)) {
        int64_t day;
        // The cut is strict: with days 90, a file 90 days old stays and one 91 days old goes. Only
        // names actually removed are returned.
        if (DayNumberOfName(name, &day) && today - day > days && remove((folder + name).c_str()) == 0)
            removed.push_back(name);
    }
    return removed;
}

// ---- The recorder -----------------------------------------------------------------

struct RequestRecorder::OpenDay {
    // Shared between current_ and a batch's written list; the file closes when the last holder
    // drops it.
    std::string name;
    SysAppendFile file;
    ~OpenDay() { SysAppendClose(&file); }
};

RequestRecorder::~RequestRecorder()
{
    Stop();
}

void RequestRecorder::SetClock(NowFn now)
{
    std::lock_guard<std::mutex> hold(mutex_);
    now_ = now;
}

int64_t RequestRecorder::Now() const
{
    return now_ ? now_() : SystemNow();
}

void RequestRecorder::Start(const std::string& folder, ProblemFn problem)
{
    // Stopping first joins any previous sync thread before its fields are reset.
    Stop();
    std::lock_guard<std::mutex> hold(mutex_);
    folder_ = folder;
    problem_ = std::move(problem);
    SysMakePrivateFolder(folder_.c_str());
    running_ = true;
    stopping_ = false;
    failing_ = false;
    // Serials restart at 1 each run; the run_ prefix keeps request names distinct across runs.
    next_ = 1;
    unsettled_.clear();
    current_.reset();
    // A name for this run, so that requests of two runs (or two Deckhands)
    // on one day never share a name.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    char run[32];
    // Microseconds since the epoch, printed in hex.
    snprintf(run, sizeof(run), "%llx", (unsigned long long)us);
    run_ = run;
    // Started while mutex_ is held, so SyncLoop waits on the lock until Start has finished.
    syncer_ = std::thread([this] { SyncLoop(); });
}

void RequestRecorder::Stop()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!running_)
            return;
        // Makes Arrive and After refuse new work; SyncLoop still drains what is queued before it
        // returns.
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined outside the lock, because SyncLoop needs mutex_ to finish.
    if (syncer_.joinable())
        syncer_.join();
    std::lock_guard<std::mutex> hold(mutex_);
    running_ = false;
    current_.reset();
    problem_ = nullptr;
}

bool RequestRecorder::Running() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return running_;
}

std::string RequestRecorder::RequestName(uint64_t serial) const
{
    return run_ + "-" + std::to_string(serial);
}

void RequestRecorder::Problem(const std::string& text)
{
    // Reports once, then stays silent until a successful Append clears failing_.
    if (failing_)
        return;
    failing_ = true;
    if (problem_)
        problem_(text);
}

bool RequestRecorder::Append(const std::string& day, std::string text, std::shared_ptr<OpenDay>* used)
{
    std::shared_ptr<OpenDay> file;
    if (current_ && current_->name == day) {
        file = current_;
    } else {
        file = std::make_shared<OpenDay>();
        file->name = day;
        const std::string path = folder_ + day;
        std::string error;
        if (!SysAppendOpen(path.c_str(), &file->file, nullptr, &error)) {
            // The folder may have gone (or never been made): once more.
            SysMakePrivateFolder(folder_.c_str());
            if (!SysAppendOpen(path.c_str(), &file->file, nullptr, &error)) {
                Problem("Requests are not being recorded: cannot open " + path + ": " + error);
                return false;
            }
        }
        // Names compare in date order, so current_ only moves forward. A late fate line for an
        // earlier day opens that file for this write without displacing today's file.
        if (day >= (current_ ? current_->name : std::string()))
            current_ = file;
    }
    // A new (or emptied) file starts with its header, in the same write.
    if (SysAppendSize(&file->file) == 0)
        text = CsvLine({"request", "time", "connection", "song", "requester", "event"}) + text;
    std::string error;
    if (!SysAppend(&file->file, text.data(), text.size(), &error)) {
        Problem("Requests are not being recorded: cannot write " + folder_ + day + ": " + error);
        // Dropping current_ makes the next Append open the file again.
        if (current_ == file)
            current_.reset();  // opened again next time, once there is room
        return false;
    }
    failing_ = false;
    if (used)
        *used = file;
    return true;
}

void RequestRecorder::Arrive(const std::vector<std::string>& lines, const std::string& connection, ShownFn shown)
{
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // When not recording, shown runs at once on the calling thread, with serial 0 for every
        // line.
        if (!running_ || stopping_) {
            if (shown)
                shown(std::vector<uint64_t>(lines.size(), 0));
            return;
        }
        const int64_t now = Now();
        const std::string day = RequestDayFileName(now);
        const std::string time = IsoLocalTime(now);
        std::string text;
        for (size_t i = 0; i < lines.size(); i += 2) {
            const uint64_t serial = next_++;
            const bool pair = i + 1 < lines.size();
            text += CsvLine({RequestName(serial), time, connection, lines[i], pair ? lines[i + 1] : std::string(),
                             "arrived"});
            ids.push_back(serial);
            if (pair)
                ids.push_back(serial);
            unsettled_[serial] = day;
        }
        // Queued under the same lock that assigns serials, so queue order matches serial order.
        toSync_.push_back(Waiting{day, std::move(text), std::move(ids), std::move(shown)});
    }
    wake_.notify_one();
}

void RequestRecorder::After(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (running_ && !stopping_) {
            // Empty text means SyncLoop writes nothing for this item, but still runs its callback
            // after those queued before it.
            toSync_.push_back(Waiting{std::string(), std::string(), {}, [fn](const std::vector<uint64_t>&) { fn(); }});
            fn = nullptr;
        }
    }
    // When not recording, fn runs at once on the calling thread.
    if (fn)
        fn();
    else
        wake_.notify_one();
}

void RequestRecorder::Resolve(const std::vector<uint64_t>& serials, RequestFate fate)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!running_)
            return;
        // Every fate line of one call shares one timestamp.
        const std::string time = IsoLocalTime(Now());
        // Grouped by the file the request was recorded in: a show through
        // midnight settles yesterday's requests in yesterday's file.
        std::map<std::string, std::string> byDay;
        for (uint64_t serial : serials) {
            auto it = unsettled_.find(serial);
            // Unknown serials, serials already settled, and repeats within serials are skipped.
            if (it == unsettled_.end())
                continue;
            byDay[it->second] += CsvLine({RequestName(serial), time, "", "", "", FateName(fate)});
            unsettled_.erase(it);
        }
        for (auto& d : byDay)
            toSync_.push_back(Waiting{d.first, std::move(d.second), {}, nullptr});
    }
    wake_.notify_one();
}

void RequestRecorder::EndShow()
{
    // Takes a snapshot under the lock; serials settled before Resolve relocks are skipped there.
    std::vector<uint64_t> all;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto& u : unsettled_)
            all.push_back(u.first);
    }
    Resolve(all, RequestFate::kWaiting);
}

size_t RequestRecorder::Unsettled() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return unsettled_.size();
}

void RequestRecorder::SyncLoop()
{
    std::unique_lock<std::mutex> hold(mutex_);
    while (true) {
        wake_.wait(hold, [&] { return stopping_ || !toSync_.empty(); });
        // Returns only once the queue is empty, so Stop loses nothing already queued.
        if (toSync_.empty() && stopping_)
            return;
        std::vector<Waiting> batch;
        batch.swap(toSync_);
        // Disk work runs without the lock, so Arrive never waits on a slow disk. Append's state is
        // touched only by this thread.
        hold.unlock();
        // The writes of the whole batch, then one sync per file: a flood
        // costs a sync per batch, not per request.
        std::vector<std::shared_ptr<OpenDay>> written;
        for (Waiting& w : batch) {
            std::shared_ptr<OpenDay> used;
            // A failed write is not synced, but its shown callback still runs below, so the
            // request is shown anyway.
            if (w.text.empty() || !Append(w.day, std::move(w.text), &used))
                continue;
            if (std::find(written.begin(), written.end(), used) == written.end())
                written.push_back(used);
        }
        for (std::shared_ptr<OpenDay>& f : written)
            SysAppendSync(&f->file, nullptr);
        written.clear();
        // Callbacks run only after the syncs, in queue order.
        for (Waiting& w : batch)
            if (w.shown)
                w.shown(w.lineIds);
        batch.clear();
        hold.lock();
    }
}

RequestRecorder& MainRecorder()
{
    static RequestRecorder* recorder = new RequestRecorder;  // outlives every thread
    return *recorder;
}

// ---- Reading a day back -------------------------------------------------------------

bool ReadRequestDay(const std::string& path, std::vector<HistoryRequest>* out, std::string* error)
{
    out->clear();
    std::string text;
    bool missing = false;
    // A day of a very busy show is some tens of megabytes; a file ten times
    // that is not ours.
    if (!ReadTextFile(path, &text, &missing, (size_t)1 << 30)) {
        if (error)
            *error = missing ? "no such file" : "cannot read " + path;
        return missing;
    }
    std::unordered_map<std::string, size_t> byName;
    // Guesses one row per 128 bytes.
    byName.reserve(text.size() / 128);
    out->reserve(text.size() / 128);
    ForEachCsvRow(text, [&](std::vector<std::string>& row) {
        // Skips the header and any row that does not have six fields.
        if (row.size() != 6 || row[0] == "request")
            return;
        if (row[5] == "arrived") {
            HistoryRequest r;
            r.name = std::move(row[0]);
            r.time = std::move(row[1]);
            r.connection = std::move(row[2]);
            r.song = std::move(row[3]);
            r.requester = std::move(row[4]);
            // If a name repeats, emplace keeps the first arrival.
            byName.emplace(r.name, out->size());
            out->push_back(std::move(r));
        } else {
            // Fate rows for names not seen before are ignored; a later fate overwrites an earlier
            // one, so the last one wins.
            auto it = byName.find(row[0]);
            if (it == byName.end())
                return;
            HistoryRequest& r = (*out)[it->second];
            r.event = std::move(row[5]);
            r.eventTime = std::move(row[1]);
        }
    });
    // File order is arrival order, so reversing it puts the newest first.
    std::reverse(out->begin(), out->end());
    return true;
}
