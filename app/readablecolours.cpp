#include "readablecolours.h"

#include <algorithm>
#include <cmath>

namespace ReadableColours {

namespace {

// The colours of a failure (an update that failed, a start that was refused), of a verified success
// and of a success that was not verified, as long as they stand out enough (see readableColour).
const QColor kFailureColour(192, 0, 0);
const QColor kVerifiedColour(0, 128, 0);
const QColor kUnverifiedColour(176, 96, 0);

QColor mixed(const QColor& from, const QColor& to, double t)
{
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * t, from.greenF() + (to.greenF() - from.greenF()) * t,
                            from.blueF() + (to.blueF() - from.blueF()) * t);
}

// Black or white, whichever stands out more from `colour`.
QColor extremeAgainst(const QColor& colour)
{
    return relativeLuminance(colour) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
}

} // namespace

double relativeLuminance(const QColor& colour)
{
    auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableColour(const QColor& base, const QColor& background)
{
    const QColor extreme = extremeAgainst(background);
    // Judged in the whole 8-bit channels that a screen shows. On a mid-grey where not even black or
    // white reaches the margin, the least that WCAG asks keeps the colour's hue.
    const double wanted = contrastRatio(extreme, background) >= kMinimumContrast ? kMinimumContrast : kWcagMinimum;
    QColor colour = base;
    for (int step = 1; contrastRatio(colour, background) < wanted && step <= 40; ++step)
        colour = QColor(mixed(base, extreme, step / 40.0).rgb());
    return colour;
}

QPalette tonePalette(Tone tone, const QColor& background)
{
    QPalette palette;
    if (tone == Tone::Failed)
        palette.setColor(QPalette::WindowText, readableColour(kFailureColour, background));
    else if (tone == Tone::Verified)
        palette.setColor(QPalette::WindowText, readableColour(kVerifiedColour, background));
    else if (tone == Tone::Unverified)
        palette.setColor(QPalette::WindowText, readableColour(kUnverifiedColour, background));
    return palette;
}

QPalette progressBarPalette(const QPalette& window)
{
    QPalette palette;
    // The empty bar: the text on the groove, which is drawn in the base colour.
    palette.setColor(QPalette::Text, readableColour(window.color(QPalette::Text), window.color(QPalette::Base)));

    // The full bar: black or white on the fill, whichever reads better across its gradient; the
    // fill itself is moved away from the text until the lightest end of the gradient reads too.
    const QColor fill = window.color(QPalette::Highlight);
    auto worst = [](const QColor& text, const QColor& background) {
        return std::min(contrastRatio(text, background), contrastRatio(text, background.lighter(120)));
    };
    const QColor text = worst(Qt::black, fill) >= worst(Qt::white, fill) ? QColor(Qt::black) : QColor(Qt::white);
    const QColor away = text == QColor(Qt::black) ? QColor(Qt::white) : QColor(Qt::black);
    QColor readableFill = fill;
    for (int step = 1; worst(text, readableFill) < kMinimumContrast && step <= 20; ++step)
        readableFill = mixed(fill, away, step / 20.0);
    palette.setColor(QPalette::Highlight, readableFill);
    palette.setColor(QPalette::HighlightedText, text);
    return palette;
}

} // namespace ReadableColours
