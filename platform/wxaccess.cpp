/*
 * Connects wx windows to the access.h helpers by handing each window's native toolkit widget to
 * the Access functions, with wxString converted to UTF-8 on the way in and back on the way out.
 * Two walkers visit every descendant that is not a top-level window, depth first. One links text
 * fields and list boxes to a static text just before them. The other raises the minimum sizes of
 * text-bearing controls to what the font and GTK ask for, then lays the window out again.
 * ReadableColour packs colours into 0xRRGGBB for ReadableOn and unpacks the answer.
 */
#include "wxaccess.h"

#include <algorithm>

#include <gtk/gtk.h>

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
    // A null window maps to a null handle, so callers may pass null without a dereference here.
    return window ? static_cast<void*>(window->GetHandle()) : nullptr;
}

template <class F>
void ForEachDescendant(wxWindow* top, F f)
{
    for (wxWindow* child : top->GetChildren()) {
        // Skipping also stops the recursion, so nothing inside an owned dialog is visited.
        if (child->IsTopLevel())
            continue;  // a dialog of its own
        f(child);
        ForEachDescendant(child, f);
    }
}

unsigned Rgb(const wxColour& c)
{
    // Alpha is dropped; red 0x12, green 0x34, blue 0x56 packs to 0x123456.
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
        // Only the immediately preceding sibling counts; with none, or a non-label there, the cast
        // yields null and the field stays unlinked.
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
        // Sizes measured before the desktop's font reached the control are
        // stale.
        w->InvalidateBestSize();
        if (auto* field = dynamic_cast<wxTextCtrl*>(w)) {
            // A field keeps the width it was given but gets the height its
            // font needs.
            // A width written for the usual font (about 8 pixels a
            // character) holds as many characters at a larger one.
            if (!field->IsMultiLine()) {
                wxSize min = field->GetMinSize();
                int need = 0;
                gtk_widget_get_preferred_height(static_cast<GtkWidget*>(field->GetHandle()), nullptr, &need);
                // Width scales with the character width and never shrinks: a minimum of 160 at a
                // character width of 10 becomes 160*10/8 = 200, while at 6 the max keeps 160; an
                // unset or zero width is left as it is.
                int width = min.x > 0 ? std::max(min.x, min.x * field->GetCharWidth() / 8) : min.x;
                // An unset minimum height (-1) is below any positive need, so such a field always
                // gets its font's height.
                if (min.y < need || min.x < width)
                    field->SetMinSize(wxSize(width, std::max(min.y, need)));
            }
            return;
        }
        bool text = dynamic_cast<wxButton*>(w) || dynamic_cast<wxCheckBox*>(w) || dynamic_cast<wxRadioBox*>(w);
        if (auto* st = dynamic_cast<wxStaticText*>(w))
            text = !st->HasFlag(wxST_NO_AUTORESIZE);
        if (!text)
            return;
        wxSize min = w->GetMinSize();
        wxSize best = w->GetBestSize();
        // What the toolkit itself asks for the control, padding included,
        // when that is more than the size measured from the text.
        if (auto* native = static_cast<GtkWidget*>(w->GetHandle())) {
            int natural = 0, height = 0;
            gtk_widget_get_preferred_width(native, nullptr, &natural);
            gtk_widget_get_preferred_height(native, nullptr, &height);
            // IncTo raises each dimension separately to at least GTK's natural width and preferred
            // height.
            best.IncTo(wxSize(natural, height));
        }
        if (min.x >= best.x && min.y >= best.y)
            return;
        w->SetMinSize(wxSize(std::max(min.x, best.x), std::max(min.y, best.y)));
    });
    if (wxSizer* sizer = top->GetSizer()) {
        // Only a top-level window takes the sizer's minimum as its own size hints; a child is just
        // laid out again.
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
