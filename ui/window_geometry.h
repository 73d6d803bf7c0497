// Where the window goes and how big it is. Pure functions of their arguments, so that the rules
// can be checked for any screen and any font without a display.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace ui {

// The form is laid out for a font whose text height is this many pixels (8 points at 96 dpi).
inline constexpr int kDesignTextHeight = 13;

// How much the form must grow (or shrink) for a font of `textHeight` pixels: textHeight / 13.
// A height that cannot be measured (0 or less) leaves the layout as designed.
double ScaleFactor(int textHeight);

// `rect` at `factor`. The edges are scaled, not the sizes, so that controls that touch at the
// design size still touch and none drifts by accumulated rounding.
QRect Scaled(const QRect& rect, double factor);
QSize Scaled(const QSize& size, double factor);

// The top-left corner that centres a window of outer size `window` on `screen` (the full screen,
// not its work area): half the difference, truncated toward zero. Negative when the screen is
// smaller than the window; the window is then placed partly off the screen, as asked.
QPoint CentredTopLeft(const QRect& screen, const QSize& window);

}  // namespace ui
