#include "wxaccess.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/radiobox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include "access.h"

namespace {

void* Native(wxWindow* window)
{
    return window ? static_cast<void*>(window->GetHandle()) : nullptr;
}

template <class F>
void ForEachDescendant(wxWindow* top, F f)
{
    for (wxWindow* child : top->GetChildren()) {
        if (child->IsTopLevel())
            continue;  // a dialog of its own
        f(child);
        ForEachDescendant(child, f);
    }
}

unsigned Rgb(const wxColour& c)
{
    return ((unsigned)c.Red() << 16) | ((unsigned)c.Green() << 8) | c.Blue();
}

}  // namespace

void AccessNameWindow(wxWindow* window, const wxString& name)
{
    AccessSetName(Native(window), name.utf8_string());
}

void AccessDescribeWindow(wxWindow* window, const wxString& text)
{
    AccessSetDescription(Native(window), text.utf8_string());
}

void AccessMarkImage(wxWindow* window)
{
    AccessSetImageRole(Native(window));
}

wxString AccessNameOfWindow(wxWindow* window)
{
    return wxString::FromUTF8(AccessGetName(Native(window)));
}

void AccessNameFieldsByLabels(wxWindow* top)
{
    if (!top)
        return;
    ForEachDescendant(top, [](wxWindow* w) {
        if (!dynamic_cast<wxTextCtrl*>(w) && !dynamic_cast<wxListBox*>(w))
            return;
        wxWindow* before = w->GetPrevSibling();
        if (auto* label = dynamic_cast<wxStaticText*>(before))
            AccessSetLabelledBy(Native(w), Native(label));
    });
}

void AccessAnnounceFrom(wxWindow* window, const wxString& text)
{
    AccessAnnounce(Native(window), text.utf8_string());
}

void FitControlsToText(wxWindow* top)
{
    if (!top)
        return;
    ForEachDescendant(top, [](wxWindow* w) {
        bool text = dynamic_cast<wxButton*>(w) || dynamic_cast<wxCheckBox*>(w) || dynamic_cast<wxRadioBox*>(w);
        if (auto* st = dynamic_cast<wxStaticText*>(w))
            text = !st->HasFlag(wxST_NO_AUTORESIZE);
        if (!text)
            return;
        wxSize min = w->GetMinSize();
        wxSize best = w->GetBestSize();
        if (min.x >= best.x && min.y >= best.y)
            return;
        w->SetMinSize(wxSize(std::max(min.x, best.x), std::max(min.y, best.y)));
    });
    if (wxSizer* sizer = top->GetSizer()) {
        if (top->IsTopLevel())
            sizer->SetSizeHints(top);
        top->Layout();
    }
}

wxColour ReadableColour(const wxColour& colour, const wxColour& background)
{
    if (!colour.IsOk() || !background.IsOk())
        return colour;
    unsigned c = ReadableOn(Rgb(colour), Rgb(background));
    return wxColour((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}
