/*
 * Keeps at most one non-modal request history window. Its data lives in the file-scope g_view,
 * which a virtual list control reads one shown row at a time. Filling lists the recorded days,
 * loads the chosen day's CSV from g_folder into g_view and applies the search text, and the
 * table's item count follows the filter. Opening again while a window exists refills and raises
 * it. Export writes every shown row through a save dialog or the g_chooser hook; Copy puts the
 * selected rows on the clipboard.
 */
#include "history.h"

#include <algorithm>
#include <cstdio>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/filedlg.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "debuglog.h"
#include "request_history.h"
#include "request_record.h"
#include "resources.h"
#include "textfile.h"

namespace {

// The one window's data: the table reads it for the rows on screen only.
HistoryView g_view;
// Day names are appended with no separator, so this must already end in one.
std::string g_folder;
// The open window, or null. Both the destructor and the close handler clear it.
wxDialog* g_window = nullptr;
// Empty means the real save dialog is used.
std::function<std::string(const std::string&)> g_chooser;

template <class T>
T* Control(wxWindow* parent, const char* name)
{
    return parent ? dynamic_cast<T*>(parent->FindWindow(XRCID(name))) : nullptr;
}

}  // namespace

// The table asks for the texts of the rows it shows, so 100,000 requests
// cost nothing until they scroll into sight.
class HistoryTable : public wxListView {
public:
    HistoryTable() = default;
    wxString OnGetItemText(long item, long column) const override
    {
        // Rows past the current count give empty text, which guards against a stale item count.
        if (item < 0 || (size_t)item >= g_view.Shown())
            return wxString();
        const HistoryRequest& r = g_view.At((size_t)item);
        std::string text;
        switch (column) {
        case 0:
            text = ClockOf(r.time);
            break;
        case 1:
            text = r.song;
            break;
        case 2:
            text = r.requester;
            break;
        case 3:
            text = r.connection;
            break;
        default:
            // Column 4, and any other number, shows what became of the request.
            text = FateText(r);
            break;
        }
        return wxString::FromUTF8(text.c_str());
    }

private:
    wxDECLARE_DYNAMIC_CLASS(HistoryTable);
};
wxIMPLEMENT_DYNAMIC_CLASS(HistoryTable, wxListView);

namespace {

class HistoryDlg : public wxDialog {
public:
    ~HistoryDlg() override
    {
        if (g_window == this)
            g_window = nullptr;
    }

    void Fill()
    {
        SetTitle("Request History");
        if (HistoryTable* table = Control<HistoryTable>(this, "IDC_HIST_TABLE")) {
            // Columns are added only once, since Fill runs again each time the window is reopened.
            if (table->GetColumnCount() == 0) {
                table->AppendColumn("Time", wxLIST_FORMAT_LEFT, 80);
                table->AppendColumn("Song", wxLIST_FORMAT_LEFT, 220);
                table->AppendColumn("Requester", wxLIST_FORMAT_LEFT, 150);
                table->AppendColumn("Connection", wxLIST_FORMAT_LEFT, 90);
                table->AppendColumn("What became of it", wxLIST_FORMAT_LEFT, 150);
            }
        }
        FillDays();
        LoadDay();
    }

    void FillDays()
    {
        wxChoice* days = Control<wxChoice>(this, "IDC_HIST_DAY");
        if (!days)
            return;
        days->Clear();
        std::vector<std::string> files = RecordedDayFiles(g_folder);
        const std::string today = RequestDayFileName((int64_t)time(nullptr));
        if (std::find(files.begin(), files.end(), today) == files.end())
            files.insert(files.begin(), today);
        for (const std::string& f : files)
            days->Append(wxString::FromUTF8(f.substr(0, 10).c_str()));
        days->SetSelection(0);
    }

    std::string ChosenDay() const
    {
        wxChoice* days = Control<wxChoice>(const_cast<HistoryDlg*>(this), "IDC_HIST_DAY");
        if (!days || days->GetSelection() == wxNOT_FOUND)
            return RequestDayFileName((int64_t)time(nullptr)).substr(0, 10);
        return days->GetStringSelection().utf8_string();
    }

    void LoadDay()
    {
        std::vector<HistoryRequest> requests;
        std::string error;
        // A failed read is only logged. Whatever requests holds then replaces the previous day's
        // rows.
        if (!ReadRequestDay(g_folder + ChosenDay() + ".csv", &requests, &error))
            DebugLog("History not read: %s\n", error.c_str());
        g_view.Load(std::move(requests));
        ApplyFilter();
    }

    void ApplyFilter()
    {
        wxTextCtrl* search = Control<wxTextCtrl>(this, "IDC_HIST_SEARCH");
        g_view.Filter(search ? search->GetValue().utf8_string() : std::string());
        if (HistoryTable* table = Control<HistoryTable>(this, "IDC_HIST_TABLE")) {
            // Selections of the rows before do not name the same requests.
            for (long i = table->GetFirstSelected(); i != -1; i = table->GetNextSelected(i))
                table->Select(i, false);
            // The item count drives which rows the virtual table asks for. Refresh repaints
            // because the same indices may now show different texts.
            table->SetItemCount((long)g_view.Shown());
            table->Refresh();
        }
        if (wxStaticText* counts = Control<wxStaticText>(this, "IDC_HIST_COUNTS"))
            counts->SetLabelText(wxString::FromUTF8(CountsText(g_view.Counts()).c_str()));
        // Layout again because the counts label changes length.
        Layout();
    }

    // Indices 0 to Shown-1, so an export covers the filtered rows, not the whole day.
    std::vector<size_t> AllShown() const
    {
        std::vector<size_t> rows(g_view.Shown());
        for (size_t i = 0; i < rows.size(); ++i)
            rows[i] = i;
        return rows;
    }

    void OnSearch(wxCommandEvent&) { ApplyFilter(); }
    void OnDay(wxCommandEvent&) { LoadDay(); }
    void OnClose(wxCommandEvent&) { Close(); }
    void OnCloseBox(wxCloseEvent&)
    {
        if (g_window == this)
            g_window = nullptr;
        // g_window is cleared before Destroy, so the next OpenHistoryWindow builds a new window.
        Destroy();
    }

    void OnExport(wxCommandEvent&)
    {
        // Example: for a day shown as 2000-01-01, this suggests requests-2000-01-01.csv.
        const std::string suggested = "requests-" + ChosenDay() + ".csv";
        std::string path;
        if (g_chooser) {
            path = g_chooser(suggested);
        } else {
            wxFileDialog chooser(this, "Export requests", wxEmptyString, wxString::FromUTF8(suggested.c_str()),
                                 "CSV files (*.csv)|*.csv|All files|*", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
            if (chooser.ShowModal() == wxID_OK)
                path = chooser.GetPath().utf8_string();
        }
        // A cancelled dialog or an empty result from the hook writes nothing.
        if (path.empty())
            return;
        std::string error;
        if (!WriteTextFileAtomically(path, HistoryCsv(g_view, AllShown()), &error))
            wxMessageBox(wxString::FromUTF8(("The requests could not be exported: " + error).c_str()), "Error",
                         wxOK | wxICON_ERROR | wxCENTRE, this);
    }

    void OnCopy(wxCommandEvent&)
    {
        HistoryTable* table = Control<HistoryTable>(this, "IDC_HIST_TABLE");
        if (!table)
            return;
        std::vector<size_t> rows;
        for (long i = table->GetFirstSelected(); i != -1; i = table->GetNextSelected(i))
            rows.push_back((size_t)i);
        if (rows.empty())
            return;
        // If the clipboard cannot be opened, nothing is copied and nothing is shown. SetData takes
        // ownership of the new data object.
        wxClipboardLocker locker;
        if (!locker)
            return;
        wxTheClipboard->SetData(new wxTextDataObject(wxString::FromUTF8(HistoryClipboardText(g_view, rows).c_str())));
    }

private:
    wxDECLARE_EVENT_TABLE();
};

wxBEGIN_EVENT_TABLE(HistoryDlg, wxDialog)
    EVT_TEXT(XRCID("IDC_HIST_SEARCH"), HistoryDlg::OnSearch)
    EVT_CHOICE(XRCID("IDC_HIST_DAY"), HistoryDlg::OnDay)
    EVT_BUTTON(XRCID("IDC_HIST_EXPORT"), HistoryDlg::OnExport)
    EVT_BUTTON(XRCID("IDC_HIST_COPY"), HistoryDlg::OnCopy)
    EVT_BUTTON(XRCID("IDC_HIST_CLOSE"), HistoryDlg::OnClose)
    EVT_CLOSE(HistoryDlg::OnCloseBox)
wxEND_EVENT_TABLE()

}  // namespace

wxDialog* OpenHistoryWindow(wxWindow* parent, const std::string& folder)
{
    // The folder is updated even when a window exists, so Fill reads from the new folder.
    g_folder = folder;
    if (g_window) {
        // g_window is assigned only below, from a HistoryDlg.
        static_cast<HistoryDlg*>(g_window)->Fill();
        g_window->Raise();
        return g_window;
    }
    HistoryDlg* dlg = new HistoryDlg;
    if (!LoadClientResources() || !wxXmlResource::Get()->LoadDialog(dlg, parent, "HistoryDlg")) {
        // delete rather than Destroy, because the layout created no window.
        delete dlg;
        wxMessageBox("Error loading dialog from XRC", "Error", wxOK | wxCENTRE);
        return nullptr;
    }
    g_window = dlg;
    dlg->Fill();
    if (wxTextCtrl* search = Control<wxTextCtrl>(dlg, "IDC_HIST_SEARCH"))
        search->SetFocus();
    dlg->Show();
    return dlg;
}

wxDialog* HistoryWindow()
{
    // Null when no history window is open.
    return g_window;
}

void SetHistoryExportChooser(std::function<std::string(const std::string& suggested)> chooser)
{
    // An empty function restores the real save dialog.
    g_chooser = std::move(chooser);
}
