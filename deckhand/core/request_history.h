// What the history window shows of one recorded day, without the window:
// the search across all columns (case- and accent-insensitive), the counts
// above the table, and the texts Export... and Copy hand on.
//
// Threads: one HistoryView is used by one thread (the GUI thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "request_record.h"

// text folded for searching: lower case, and Latin, Greek and Cyrillic
// letters without their accents ("É" -> "e", "ß" stays). Invalid UTF-8 is
// kept byte for byte.
std::string FoldForSearch(const std::string& text);

// "what became of it" as the table shows it: "removed 20:15", "cleared
// 21:00", "waiting at show end 23:59", or "waiting".
std::string FateText(const HistoryRequest& r);

// "20:14:03" of an ISO 8601 time, or the text as it is.
std::string ClockOf(const std::string& isoTime);

struct HistoryCounts {
    size_t requests = 0;
    size_t listeners = 0;
    std::vector<std::pair<std::string, size_t>> top;  // at most five, most first
};

class HistoryView {
public:
    // Takes the day's requests (newest first, as ReadRequestDay gives them).
    void Load(std::vector<HistoryRequest> requests);

    // Keeps the requests whose columns hold every word of query (folded);
    // an empty query keeps all. Order stays newest first.
    void Filter(const std::string& query);

    size_t Shown() const { return shown_.size(); }
    size_t Total() const { return all_.size(); }
    // The i-th shown request.
    const HistoryRequest& At(size_t i) const { return all_[shown_[i]]; }

    // Counts over what is shown: requests, listeners (distinct requester
    // lines, folded) and the five who asked most.
    HistoryCounts Counts() const;

private:
    std::vector<HistoryRequest> all_;
    std::vector<std::string> folded_;  // per request, every column, '\n' between
    std::vector<uint32_t> listener_;   // per request: its listener's number (0: none)
    std::vector<size_t> firstOf_;      // per listener number: its first (newest) request
    std::vector<size_t> shown_;
};

// "312 requests from 87 listeners" (singulars for one), and on a second
// line "Most requests: a (12), b (9), ..." when anyone asked.
std::string CountsText(const HistoryCounts& counts);

// The shown rows (indexes into what is shown) as CSV with a header line:
// time, song, requester, connection, what became of it.
std::string HistoryCsv(const HistoryView& view, const std::vector<size_t>& rows);

// The rows as text for the clipboard: one line each, columns split by tabs.
std::string HistoryClipboardText(const HistoryView& view, const std::vector<size_t>& rows);
