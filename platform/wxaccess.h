// access.h for wx windows, and the layout help that keeps their texts whole
// at any font size: the wx programs' way to tell a screen reader what their
// controls are and to announce changes. GUI thread only.
#pragma once

#include <wx/colour.h>
#include <wx/string.h>
#include <wx/window.h>

// The reader's name for window, for good (an empty name changes nothing).
void AccessNameWindow(wxWindow* window, const wxString& name);
void AccessDescribeWindow(wxWindow* window, const wxString& text);
// A picture that stands for a state or a thing: the image role.
void AccessMarkImage(wxWindow* window);
// The name the reader gets now.
wxString AccessNameOfWindow(wxWindow* window);

// Names every text field and list in top after the static text placed
// right before it (the label beside it), the way the classic dialog
// manager finds a field's name; links label and field. Fields with no such
// label keep their names; name those yourself.
void AccessNameFieldsByLabels(wxWindow* top);

// Readers speak text now on behalf of window, without the focus moving.
void AccessAnnounceFrom(wxWindow* window, const wxString& text);

// Every button, check box, radio box and static text in top (one without
// a fixed size of its own, wxST_NO_AUTORESIZE) gets at least the size its
// text needs in the current font, then top fits itself around them: sizes
// written for a small font no longer cut a label at a large one.
void FitControlsToText(wxWindow* top);

// colour, darkened or lightened as needed to be readable on background
// (contrast 4.5:1 at least).
wxColour ReadableColour(const wxColour& colour, const wxColour& background);
