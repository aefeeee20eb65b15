// The record of a show's requests: every request the bot sends is written,
// as it arrives and before it is shown, to one CSV file per day in
// Deckhand's folder, requests/YYYY-MM-DD.csv (local date), and what became
// of it later is appended to the same file as a line of its own.
//
// The file: RFC 4180 CSV in UTF-8, lines ended by CRLF, every text field
// quoted, readable and writable by the user only (0600), a header line
// first:
//
//     request,time,connection,song,requester,event
//     "6a1f-1","2026-12-17T20:14:03+01:00","Studio A","Song","Requested by x","arrived"
//     "6a1f-1","2026-12-17T20:15:40+01:00","","","","removed"
//
// request names the request (unique across runs); time is local time, ISO
// 8601 with its offset; event is "arrived" (with the connection's name and
// the request's lines), "removed" (a double-click or the Delete key),
// "cleared" (Clear Req. List) or "waiting" (still in the list when the show
// ended, at that time). Lines are kept as the request list shows them
// (invalid UTF-8 already replaced). A request is a pair of list lines; a
// packet's odd last line is a request of one line (requester empty).
//
// Durability: the recorder's own thread appends each request in one write
// of its own (a kill or a crash loses nothing written) and forces it to the
// disk before the request is handed on to be shown (a power cut loses
// nothing shown). The network thread only hands the request over: a disk
// that is slow to write or to sync never holds it up. A file system that
// refuses (full, read-only) is reported once through the problem function
// until a write succeeds again; the requests are shown all the same.
//
// Retention: files of days older than the retention (default 90 days, 0
// keeps them all) are removed at start-up. Nothing else is kept about the
// requesters.
//
// Threads: Arrive is called by the network thread, Resolve and EndShow by
// the GUI thread; both only queue their lines (under an internal mutex) for
// the sync thread, which writes them in order and runs the shown callbacks
// and the problem function.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appendfile.h"

// Retention in days of the request record ("request_retention_days" in
// deckhand_options.txt); 0 keeps every file. Any thread.
constexpr int kDefaultRequestRetentionDays = 90;
constexpr int kMaxRequestRetentionDays = 36500;
int RequestRetentionDays();
void SetRequestRetentionDays(int days);

// Deckhand's request folder: DeckhandDataFolder() + "requests/".
std::string RequestRecordFolder();

// ---- CSV ----------------------------------------------------------------------

// One CSV line: every field quoted (inner quotes doubled), joined by commas,
// ended by CRLF.
std::string CsvLine(const std::vector<std::string>& fields);

// Splits CSV text into rows of fields (RFC 4180: quoted fields may hold
// commas, quotes and line breaks; CRLF or LF end a row). A last row cut off
// inside a quoted field is dropped.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text);

// ---- Times and day files -----------------------------------------------------

// t (seconds since 1970) as local time "2026-12-17T20:14:03+01:00".
std::string IsoLocalTime(int64_t t);
// The day file's name for local time t: "2026-12-17.csv".
std::string RequestDayFileName(int64_t t);
// Days since 1970-01-01 of a "YYYY-MM-DD" at the start of name; false when
// name does not start so.
bool DayNumberOfName(const std::string& name, int64_t* day);

// The day files in folder, newest first ("2026-12-17.csv", ...).
std::vector<std::string> RecordedDayFiles(const std::string& folder);

// Removes the day files of folder whose day lies more than days before the
// local day of now. Returns the names removed. days 0 removes nothing.
std::vector<std::string> PruneRequestRecord(const std::string& folder, int64_t now, int days);

// ---- The recorder --------------------------------------------------------------

enum class RequestFate { kRemoved, kCleared, kWaiting };

class RequestRecorder {
public:
    using NowFn = int64_t (*)();
    // Runs on the sync thread once the request is on the disk (or could not
    // be written): lineIds holds, for each line handed to Arrive, the serial
    // of the request it belongs to.
    using ShownFn = std::function<void(const std::vector<uint64_t>& lineIds)>;
    using ProblemFn = std::function<void(const std::string& text)>;

    RequestRecorder() = default;
    ~RequestRecorder();
    RequestRecorder(const RequestRecorder&) = delete;
    RequestRecorder& operator=(const RequestRecorder&) = delete;

    // Starts recording into folder (made when missing; ends in the path
    // separator) and the sync thread. problem receives each refusal once
    // (any thread).
    void Start(const std::string& folder, ProblemFn problem);
    // Forces the rest to the disk, runs what waits to be shown, ends the
    // sync thread and closes the files.
    void Stop();
    bool Running() const;

    // Network thread: records the requests of one packet's lines (pairs of
    // lines; an odd last line alone) with the connection's name; shown
    // runs once they are on the disk.
    void Arrive(const std::vector<std::string>& lines, const std::string& connection, ShownFn shown);

    // Runs fn on the sync thread after the shown callbacks of every request
    // that arrived before (at once when not running): what the bot sent
    // after a request is shown after it.
    void After(std::function<void()> fn);

    // GUI thread: what became of requests (by serial; unknown and already
    // settled ones are skipped).
    void Resolve(const std::vector<uint64_t>& serials, RequestFate fate);

    // The show ended: every request of this run not yet settled is recorded
    // as waiting, now.
    void EndShow();

    // Requests of this run not yet settled.
    size_t Unsettled() const;
    // The request's name in the file, "<run>-<serial>".
    std::string RequestName(uint64_t serial) const;

    // Test seams: the clock (seconds since 1970; nullptr: the system's).
    void SetClock(NowFn now);

private:
    struct OpenDay;
    // Sync thread only: appends text to the day file (opened when needed).
    bool Append(const std::string& day, std::string text, std::shared_ptr<OpenDay>* used);
    void Problem(const std::string& text);
    void SyncLoop();
    int64_t Now() const;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string folder_;
    ProblemFn problem_;
    bool running_ = false;
    bool stopping_ = false;
    bool failing_ = false;           // sync thread only
    std::string run_;
    uint64_t next_ = 1;
    NowFn now_ = nullptr;
    std::shared_ptr<OpenDay> current_;  // sync thread only (and Start, Stop)
    std::map<uint64_t, std::string> unsettled_;  // serial -> day file name
    // What the sync thread is to write (text, to the file of day; none for
    // an After) and then run.
    struct Waiting {
        std::string day;
        std::string text;
        std::vector<uint64_t> lineIds;
        ShownFn shown;
    };
    std::vector<Waiting> toSync_;
    std::thread syncer_;
};

// Deckhand's one recorder.
RequestRecorder& MainRecorder();

// ---- Reading a day back ---------------------------------------------------------

struct HistoryRequest {
    std::string name;        // the request's name in the file
    std::string time;        // arrival, ISO 8601
    std::string connection;
    std::string song;
    std::string requester;
    std::string event;       // "", "removed", "cleared" or "waiting"
    std::string eventTime;   // when that happened
};

// The requests of one day file, newest first, each with what became of it
// (its last event). Broken rows are skipped. false (and *error) when the
// file cannot be read.
bool ReadRequestDay(const std::string& path, std::vector<HistoryRequest>* out, std::string* error);
