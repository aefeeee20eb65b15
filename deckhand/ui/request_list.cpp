#include "request_list.h"

#include <unordered_map>

#include "request_record.h"

namespace {

// Lines each listed request has in the list. The serials of requests that
// were not recorded are made up here, from the top of the range.
std::unordered_map<uint64_t, unsigned> g_lines;
size_t g_older = 0;
uint64_t g_localSerial = ~(uint64_t)0;
// Whether the list followed the last arrival, and its top line then: the
// toolkit scrolls to a new line only once it has laid it out, so until
// then the list is not yet at its bottom although the DJ did not move.
bool g_following = true;
int g_followTop = 0;

// 0 for a line that came without a request (put there by other code).
uint64_t SerialOf(wxListBox* list, unsigned line)
{
    if (!list->HasClientUntypedData())
        return 0;
    return (uint64_t)(uintptr_t)list->GetClientData(line);
}

void ShowCount(wxWindow* count)
{
    if (count)
        count->SetLabel(wxString::FromUTF8(RequestCountText(g_lines.size(), g_older).c_str()));
}

// Drops the lines first..first+n-1 and returns the serials of requests that
// have no line left.
std::vector<uint64_t> DropLines(wxListBox* list, unsigned first, unsigned n)
{
    std::vector<uint64_t> gone;
    for (unsigned k = 0; k < n && first < list->GetCount(); ++k) {
        uint64_t serial = SerialOf(list, first);
        list->Delete(first);
        auto it = g_lines.find(serial);
        if (it != g_lines.end() && --it->second == 0) {
            g_lines.erase(it);
            gone.push_back(serial);
        }
    }
    return gone;
}

// Whether the list shows its last line now (or has nothing to scroll).
bool AtBottom(wxListBox* list)
{
    unsigned count = list->GetCount();
    int top = list->GetTopItem();
    int page = list->GetCountPerPage();
    if (count == 0 || top < 0 || page <= 0)
        return true;
    // The last row may show in part.
    return (unsigned)(top + page + 1) >= count;
}

}  // namespace

std::string RequestCountText(size_t waiting, size_t older)
{
    std::string text = waiting == 0   ? std::string("No requests waiting")
                       : waiting == 1 ? std::string("1 request waiting")
                                      : std::to_string(waiting) + " requests waiting";
    if (older > 0)
        text += "; " + std::to_string(older) + (older == 1 ? " older one is" : " older ones are") + " in the history";
    return text;
}

void ResetRequestList()
{
    g_lines.clear();
    g_older = 0;
    g_following = true;
    g_followTop = 0;
}

size_t ListedRequests()
{
    return g_lines.size();
}

size_t RequestsOnlyInHistory()
{
    return g_older;
}

void AppendRequestLines(wxListBox* list, wxWindow* count, const UiChange& change)
{
    if (!list || change.lines.empty())
        return;
    const bool follow = AtBottom(list) || (g_following && list->GetTopItem() >= g_followTop);
    wxArrayString add;
    std::vector<void*> data;
    add.reserve(change.lines.size());
    data.reserve(change.lines.size());
    for (size_t i = 0; i < change.lines.size(); ++i) {
        uint64_t serial = i < change.requestIds.size() ? change.requestIds[i] : 0;
        if (serial == 0) {
            // Not recorded: pairs of this change are requests all the same.
            if (i % 2 == 0)
                --g_localSerial;
            serial = g_localSerial;
        }
        add.push_back(wxString::FromUTF8(change.lines[i].c_str()));
        data.push_back((void*)(uintptr_t)serial);
        ++g_lines[serial];
    }
    list->Append(add, data.data());
    // The oldest requests leave the list once it holds more than it can
    // serve quickly; they stay in the record as they are.
    while (g_lines.size() > kMaxListedRequests && list->GetCount() > 0) {
        uint64_t oldest = SerialOf(list, 0);
        unsigned n = 0;
        while (n < list->GetCount() && SerialOf(list, n) == oldest)
            ++n;
        DropLines(list, 0, n);
        ++g_older;
    }
    g_following = follow;
    if (follow && list->GetCount() > 0) {
        list->EnsureVisible((int)list->GetCount() - 1);
        g_followTop = list->GetTopItem();
    }
    ShowCount(count);
}

void RemoveRequestLines(wxListBox* list, wxWindow* count, int selected)
{
    if (!list || selected == wxNOT_FOUND || selected < 0)
        return;
    // Lines 2k and 2k+1 are one request.
    unsigned first = (unsigned)(selected - (selected % 2));
    if (first >= list->GetCount())
        return;
    std::vector<uint64_t> touched = {SerialOf(list, first)};
    if (first + 1 < list->GetCount())
        touched.push_back(SerialOf(list, first + 1));
    DropLines(list, first, 2);
    // A request the DJ took a line of is done with, even when a line of it
    // is left (lone lines make pairs of two requests).
    MainRecorder().Resolve(touched, RequestFate::kRemoved);
    ShowCount(count);
}

void ClearRequestLines(wxListBox* list, wxWindow* count)
{
    if (!list)
        return;
    std::vector<uint64_t> all;
    all.reserve(g_lines.size());
    for (auto& l : g_lines)
        all.push_back(l.first);
    list->Clear();
    g_lines.clear();
    MainRecorder().Resolve(all, RequestFate::kCleared);
    ShowCount(count);
}
