/*
 * Draws the built-in pictures pixel by pixel into new images: status lamps (one with a padlock) on
 * a 32-unit grid, a record emblem on a 100-unit grid and a two-line logo 144 by 80. Each public
 * function raises scale to at least 1 and multiplies the grid by it, so scale 2 gives the same
 * picture twice as large. Status pictures start fully transparent and set alpha only where
 * painted, the emblem marks one colour as its mask instead, and the logo is opaque.
 */
#include "pictures.h"

#include <cmath>
#include <cstring>

namespace {

struct Rgb {
    unsigned char r, g, b;
};

const Rgb kWhite{255, 255, 255};

// Coordinates outside the image are dropped, so shapes may overhang the edge; every pixel written
// becomes fully opaque.
void Put(wxImage& img, int x, int y, Rgb c)
{
    if (x < 0 || y < 0 || x >= img.GetWidth() || y >= img.GetHeight())
        return;
    img.SetRGB(x, y, c.r, c.g, c.b);
    img.SetAlpha(x, y, 255);
}

// Pixel (x, y) of a picture drawn scale times as large: a block of
// scale x scale pixels.
void PutScaled(wxImage& img, int x, int y, Rgb c, int scale)
{
    // Example: pixel (3, 4) at scale 2 fills x 6..7, y 8..9.
    for (int dy = 0; dy < scale; ++dy)
        for (int dx = 0; dx < scale; ++dx)
            Put(img, x * scale + dx, y * scale + dy, c);
}

// A lamp: a disc with a dark rim, a bright face and a white gleam. Each
// pixel takes exactly one of the three colours, so the picture keeps to its
// palette.
void DrawLamp(wxImage& img, double cx, double cy, double radius, Rgb rim, Rgb face, int scale)
{
    // Centre and radius arrive in 32-unit grid units and become image pixels here; each pixel is
    // then measured from its centre (x + 0.5, y + 0.5).
    cx *= scale, cy *= scale, radius *= scale;
    for (int y = 0; y < img.GetHeight(); ++y) {
        for (int x = 0; x < img.GetWidth(); ++x) {
            double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            double d = std::sqrt(dx * dx + dy * dy);
            if (d > radius)
                continue;
            // The rim is the outer 2 * scale pixels: radius 14 at scale 1 puts distances above 12
            // up to 14 in the rim.
            Rgb c = d > radius - 2.0 * scale ? rim : face;
            // The gleam disc sits up and to the left, offset 0.35 of the radius with radius 0.22
            // of it: for radius 14 about 3.1 around (11.1, 11.1). It overrides rim or face.
            double gx = x + 0.5 - (cx - radius * 0.35), gy = y + 0.5 - (cy - radius * 0.35);
            if (std::sqrt(gx * gx + gy * gy) < radius * 0.22)
                c = kWhite;
            Put(img, x, y, c);
        }
    }
}

wxImage Blank(int w, int h)
{
    wxImage img(w, h);
    img.InitAlpha();
    memset(img.GetData(), 0, (size_t)w * h * 3);
    memset(img.GetAlpha(), 0, (size_t)w * h);
    return img;
}

// A padlock in front of the lamp for the secure state.
void DrawPadlock(wxImage& img, int scale)
{
    const Rgb shackle{0x80, 0x80, 0x80}, shackleLight{0xC0, 0xC0, 0xC0};
    const Rgb body{0xFF, 0xFF, 0x00}, bodyEdge{0x80, 0x80, 0x00};
    // Shackle: a thick arch above the body.
    for (int y = 13; y <= 22; ++y)
        for (int x = 14; x <= 29; ++x) {
            // Shackle pixels lie in a ring 4.0 to 6.5 from (21.5, 20) on the 32-unit grid, only on
            // rows up to 20, so it forms an arch; the band below 5.0 is the lighter grey.
            double dx = x + 0.5 - 21.5, dy = y + 0.5 - 20.0;
            double d = std::sqrt(dx * dx + dy * dy);
            // Below row 20 the arch goes on as two legs, columns 15..17 and 26..28, each with a
            // lighter middle column.
            if (y <= 20 && d >= 4.0 && d <= 6.5)
                PutScaled(img, x, y, d < 5.0 ? shackleLight : shackle, scale);
            else if (y > 20 && ((x >= 15 && x <= 17) || (x >= 26 && x <= 28)))
                PutScaled(img, x, y, x == 16 || x == 27 ? shackleLight : shackle, scale);
        }
    // Body with an edge and a keyhole.
    for (int y = 22; y <= 31; ++y)
        for (int x = 13; x <= 30; ++x) {
            bool edge = y == 22 || y == 31 || x == 13 || x == 30;
            PutScaled(img, x, y, edge ? bodyEdge : body, scale);
        }
    for (int y = 25; y <= 28; ++y)
        PutScaled(img, 21, y, bodyEdge, scale), PutScaled(img, 22, y, bodyEdge, scale);
}

// A 5x7 pixel alphabet for the letters the logo uses.
const char* Glyph(char c)
{
    // Each pattern is 7 rows of 5 characters read row by row, '1' being ink; a character without a
    // case draws nothing but still takes its cell.
    switch (c) {
    case 'D': return "11110" "10001" "10001" "10001" "10001" "10001" "11110";
    case 'E': return "11111" "10000" "10000" "11110" "10000" "10000" "11111";
    case 'C': return "01111" "10000" "10000" "10000" "10000" "10000" "01111";
    case 'K': return "10001" "10010" "10100" "11000" "10100" "10010" "10001";
    case 'H': return "10001" "10001" "10001" "11111" "10001" "10001" "10001";
    case 'A': return "01110" "10001" "10001" "11111" "10001" "10001" "10001";
    case 'N': return "10001" "11001" "10101" "10011" "10001" "10001" "10001";
    case 'L': return "10000" "10000" "10000" "10000" "10000" "10000" "11111";
    case 'U': return "10001" "10001" "10001" "10001" "10001" "10001" "01110";
    case 'M': return "10001" "11011" "10101" "10101" "10001" "10001" "10001";
    case 'S': return "01111" "10000" "10000" "01110" "00001" "00001" "11110";
    case 'T': return "11111" "00100" "00100" "00100" "00100" "00100" "00100";
    default: return "00000" "00000" "00000" "00000" "00000" "00000" "00000";
    }
}

void DrawWord(wxImage& img, const char* word, int top, int scale, Rgb ink)
{
    int n = (int)strlen(word);
    // Each letter takes 6 cells, 5 of glyph and 1 of gap, and the last gap is dropped: "DECKHAND"
    // at scale 3 is 8 * 18 - 3 = 141 pixels, centred at (144 - 141) / 2 = 1.
    int width = n * 6 * scale - scale;
    int left = (img.GetWidth() - width) / 2;
    for (int i = 0; i < n; ++i) {
        const char* g = Glyph(word[i]);
        for (int gy = 0; gy < 7; ++gy)
            for (int gx = 0; gx < 5; ++gx)
                if (g[gy * 5 + gx] == '1')
                    for (int sy = 0; sy < scale; ++sy)
                        for (int sx = 0; sx < scale; ++sx)
                            img.SetRGB(left + (i * 6 + gx) * scale + sx, top + gy * scale + sy, ink.r, ink.g, ink.b);
    }
}

}  // namespace

wxImage StatusImage(int index, int scale)
{
    scale = scale < 1 ? 1 : scale;
    wxImage img = Blank(32 * scale, 32 * scale);
    // Index 3 draws a smaller lamp shifted up-left to leave the lower right to the padlock; any
    // index other than 1, 2 or 3 draws the default lamp.
    switch (index) {
    case 1:
        DrawLamp(img, 16, 16, 14, Rgb{0x80, 0x80, 0x00}, Rgb{0xFF, 0xFF, 0x00}, scale);
        break;
    case 2:
        DrawLamp(img, 16, 16, 14, Rgb{0x00, 0x80, 0x00}, Rgb{0x00, 0xFF, 0x00}, scale);
        break;
    case 3:
        DrawLamp(img, 12, 12, 11, Rgb{0x00, 0x80, 0x00}, Rgb{0x00, 0xFF, 0x00}, scale);
        DrawPadlock(img, scale);
        break;
    default:
        DrawLamp(img, 16, 16, 14, Rgb{0x80, 0x00, 0x00}, Rgb{0xFF, 0x00, 0x00}, scale);
        break;
    }
    return img;
}

wxBitmap StatusBitmap(int index)
{
    return wxBitmap(StatusImage(index));
}

wxBitmapBundle StatusBundle(int index)
{
    return wxBitmapBundle::FromBitmaps(wxBitmap(StatusImage(index, 1)), wxBitmap(StatusImage(index, 2)));
}

wxImage EmblemImage(int scale)
{
    scale = scale < 1 ? 1 : scale;
    // Raw RGB rows: a record on the mask colour, which shows as transparent.
    const int size = 100 * scale;
    unsigned char* rgb = (unsigned char*)malloc((size_t)size * size * 3);  // owned by the image
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            unsigned char* p = rgb + ((size_t)y * size + x) * 3;
            // Pixel centres are mapped back to the 100-unit grid and measured from (50, 50), so
            // every scale gives the same shape.
            double dx = (x + 0.5) / scale - 50, dy = (y + 0.5) / scale - 50;
            double d = std::sqrt(dx * dx + dy * dy);
            Rgb c{kEmblemMaskRed, kEmblemMaskGreen, kEmblemMaskBlue};
            if (d <= 48) {
                // Grooves are rings beyond 20 whose whole distance is a multiple of 5: from 25 to
                // under 26, 30 to under 31, up to 45.
                bool groove = d > 20 && ((int)d % 5 == 0);
                c = groove ? Rgb{60, 60, 70} : Rgb{25, 25, 30};
            }
            // The label disc paints over the record, and the centre hole within 3 goes back to the
            // mask colour so it shows through.
            if (d <= 18)
                c = Rgb{0xE0, 0x60, 0x20};
            if (d <= 3)
                c = Rgb{kEmblemMaskRed, kEmblemMaskGreen, kEmblemMaskBlue};
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
        }
    wxImage img(size, size, rgb);
    img.SetMaskColour(kEmblemMaskRed, kEmblemMaskGreen, kEmblemMaskBlue);
    return img;
}

wxImage LogoImage(int scale)
{
    scale = scale < 1 ? 1 : scale;
    const Rgb paper{0x10, 0x20, 0x40}, ink{0xF0, 0xC0, 0x30};
    wxImage img(144 * scale, 80 * scale);
    for (int y = 0; y < img.GetHeight(); ++y)
        for (int x = 0; x < img.GetWidth(); ++x)
            img.SetRGB(x, y, paper.r, paper.g, paper.b);
    DrawWord(img, "DECKHAND", 14 * scale, 3 * scale, ink);
    DrawWord(img, "LUMACAST", 50 * scale, 2 * scale, ink);
    return img;
}

wxBitmapBundle EmblemBundle()
{
    return wxBitmapBundle::FromBitmaps(wxBitmap(EmblemImage(1)), wxBitmap(EmblemImage(2)));
}

wxBitmapBundle LogoBundle()
{
    return wxBitmapBundle::FromBitmaps(wxBitmap(LogoImage(1)), wxBitmap(LogoImage(2)));
}
