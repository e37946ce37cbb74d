#pragma once
// Colours that read: text kept at a contrast of at least 4.8:1 against what it stands on, on light
// and dark palettes alike (WCAG 2 asks 4.5:1 for normal text, level AA; the margin keeps a colour
// clear of the line as drawn, in whole 8-bit channels).

#include <QColor>
#include <QPalette>

namespace ReadableColours {

constexpr double kMinimumContrast = 4.8;
// WCAG 2, level AA for normal text.
constexpr double kWcagMinimum = 4.5;

// WCAG 2 relative luminance of an sRGB colour: 0 for black, 1 for white.
double relativeLuminance(const QColor& colour);
// 1 (the same) to 21 (black on white).
double contrastRatio(const QColor& a, const QColor& b);
// `base` made darker on a light background or lighter on a dark one until it reads at the least
// contrast; toward black or white one of the two always gets there.
QColor readableColour(const QColor& base, const QColor& background);

// What a result looks like: the status text and the line under the bar take its colour.
enum class Tone { Normal, Failed, Verified, Unverified };
// A palette with only the text colour of `tone` set (none for Normal), for a label that draws no
// background of its own and so stands on `background`. A palette resolves only the roles set in it:
// the label takes every other colour, and with Normal all of them, from its parent.
QPalette tonePalette(Tone tone, const QColor& background);

// The roles a progress bar needs so that its percentage reads on the empty bar (its text on the
// groove) and on the full one (the highlighted text on the fill, whose gradient starts 20 % lighter).
QPalette progressBarPalette(const QPalette& window);

} // namespace ReadableColours
