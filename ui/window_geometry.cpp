/*
 * Scales layout rectangles and sizes by a font's height and centres a window on a screen, holding
 * no state between calls.
 */
#include "ui/window_geometry.h"

#include <cmath>

namespace ui {
namespace {

int Scale(int value, double factor) { return static_cast<int>(std::lround(value * factor)); }

}  // namespace

double ScaleFactor(int textHeight) {
  if (textHeight <= 0) return 1.0;
  return static_cast<double>(textHeight) / kDesignTextHeight;
}

QRect Scaled(const QRect& rect, double factor) {
  const int left = Scale(rect.x(), factor);
  const int top = Scale(rect.y(), factor);
  // The right edge is rounded by itself: x 10 and width 10 at 16/13 give left 12 and right 25, so
  // width 13, where the width alone would give 12.
  const int right = Scale(rect.x() + rect.width(), factor);
  const int bottom = Scale(rect.y() + rect.height(), factor);
  return {left, top, right - left, bottom - top};
}

QSize Scaled(const QSize& size, double factor) {
  return Scaled(QRect(QPoint(0, 0), size), factor).size();
}

QPoint CentredTopLeft(const QRect& screen, const QSize& window) {
  // C++ integer division truncates toward zero, which is the rule: -219 / 2 is -109, not -110.
  return {screen.x() + (screen.width() - window.width()) / 2,
          screen.y() + (screen.height() - window.height()) / 2};
}

}  // namespace ui
