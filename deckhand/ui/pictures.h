// Deckhand's built-in picture set, drawn in code: the four status pictures
// (indexes 0..3, see StatusPicture in ui_queue.h), picture 4 (the About
// box's 100x100 emblem, made from raw RGB with one colour transparent) and
// picture 5 (the About box's 144x80 two-colour logo).
//
// Every function returns a new image the caller owns; GUI thread (the
// toolkit's image classes are not shared between threads).
#pragma once

#include <wx/bitmap.h>
#include <wx/bmpbndl.h>
#include <wx/image.h>

// 32x32 with an alpha channel; only the colours of the status table are used
// on opaque pixels. index outside 0..3 gives picture 0. scale 2 draws the
// same picture at 64x64 for a screen of twice the density.
wxImage StatusImage(int index, int scale = 1);
wxBitmap StatusBitmap(int index);
// Both sizes, so the toolkit shows the sharp one at either density.
wxBitmapBundle StatusBundle(int index);

// The colour of picture 4 that is shown transparent.
constexpr unsigned char kEmblemMaskRed = 212, kEmblemMaskGreen = 208, kEmblemMaskBlue = 200;

// Picture 4: 100x100, raw RGB data with (212, 208, 200) set as the mask.
wxImage EmblemImage(int scale = 1);
// Picture 5: 144x80, two colours.
wxImage LogoImage(int scale = 1);
// Pictures 4 and 5 at both densities.
wxBitmapBundle EmblemBundle();
wxBitmapBundle LogoBundle();
