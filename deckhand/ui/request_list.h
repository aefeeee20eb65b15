// The main dialog's request list (IDC_REQUESTS) and the count beside it
// (IDC_REQ_COUNT): lines appended as the network thread hands them over,
// each tagged with the request it belongs to, so that what the DJ does with
// a request reaches the request record (request_record.h).
//
// Following: the list shows the newest request as it arrives, unless the DJ
// has scrolled up to read; once they are back at the bottom it follows
// again. The count says how many requests wait in the list.
//
// Size: the toolkit's list takes a third of a second and more to clear or
// to drop 100,000 lines, so the list keeps the newest kMaxListedRequests
// requests; older ones leave the list (not the record) and the count says
// how many of them are in the history.
//
// GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wx/listbox.h>

#include "ui_queue.h"

constexpr size_t kMaxListedRequests = 5000;

// Forgets the requests of an earlier main dialog (a new one starts empty).
void ResetRequestList();

// Appends the lines of a kRequestLines change to list and updates count
// (either may be null).
void AppendRequestLines(wxListBox* list, wxWindow* count, const UiChange& change);

// Removes the request pair around line selected (lines 2k and 2k+1 are one
// request; a lone last line alone) and records them as removed; nothing for
// -1.
void RemoveRequestLines(wxListBox* list, wxWindow* count, int selected);

// Removes every line and records their requests as cleared.
void ClearRequestLines(wxListBox* list, wxWindow* count);

// What the count shows: "No requests waiting", "1 request waiting",
// "12 requests waiting", with "; 40 older ones are in the history" after it
// when requests left the list.
std::string RequestCountText(size_t waiting, size_t older);

// Requests in the list now, and requests that left it for its size.
size_t ListedRequests();
size_t RequestsOnlyInHistory();
