// What a screen reader learns about a window's controls, through the
// desktop's accessibility interface (ATK, carried to readers by the AT-SPI
// bus): a control's spoken name, its description, the label that names it,
// and announcements of text that changed without the focus moving.
//
// The widget arguments are toolkit widgets (GtkWidget*, as a window layer's
// native handle gives them); a null widget is ignored. GUI thread only,
// except the pure helpers at the end.
#pragma once

#include <string>

// A label's text as a name: the classic mnemonic marks taken out ("&Scan"
// gives "Scan", "&&" stays as one "&") and a final colon with the blanks
// before it dropped ("Music Folder 1:" gives "Music Folder 1"). The
// toolkit's own marks are gone already from the text it shows.
std::string AccessNameFromLabel(const std::string& label);

// The name spoken for widget, replacing what the toolkit derives (a
// button's label, a label's text); from then on, for good. An empty name
// changes nothing.
void AccessSetName(void* widget, const std::string& name);
// A picture that shows a state (rather than an icon beside a text): the
// image role.
void AccessSetImageRole(void* widget);
// The longer text spoken after the name and role ("what it does").
void AccessSetDescription(void* widget, const std::string& text);
// Names widget after label (AccessNameFromLabel of the text it shows) and
// links the two both ways, so a reader also finds the label from the field.
void AccessSetLabelledBy(void* widget, void* label);
// The name as the reader gets it (for checks and logs).
std::string AccessGetName(void* widget);

// Asks readers to speak text now, on behalf of widget, without moving the
// focus: the toolkit's counterpart of a polite live region.
void AccessAnnounce(void* widget, const std::string& text);

// From now on every message box of the process is named by its window
// title ("Certificate changed"), its kind ("Warning") becoming its
// description; the toolkit names it by the kind alone. Once is enough.
void AccessNameMessageBoxesByTitle();

// The widget that stands for a control to a reader: a scrolled list or text
// view's inner view rather than its scroller; widget itself otherwise.
void* AccessWidgetOf(void* widget);

// Contrast of two colours (0xRRGGBB) as the accessibility guidelines
// define it: (L1 + 0.05) / (L2 + 0.05) of their relative luminances, from
// 1 (same) to 21 (black on white).
double ContrastRatio(unsigned rgb1, unsigned rgb2);
// colour moved toward black or white, whichever is farther from background,
// in small steps until its contrast with background is at least minRatio;
// colour itself when it has that already. Keeps the hue.
unsigned ReadableOn(unsigned colour, unsigned background, double minRatio = 4.5);
