// The shared form arithmetic (ui/common/form_definition.h) in Qt's types.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include "ui/common/form_definition.h"

namespace ui {

inline QRect ToQt(const Rect& rect) { return {rect.left, rect.top, rect.width, rect.height}; }
// Uses width() and height() because QRect's right() is x + width - 1: a rect at 10, 5 wide, has
// right() 14.
inline Rect FromQt(const QRect& rect) { return {rect.x(), rect.y(), rect.width(), rect.height()}; }

inline QRect Scaled(const QRect& rect, double factor) { return ToQt(Scaled(FromQt(rect), factor)); }
inline QSize Scaled(const QSize& size, double factor) {
  // The Size argument selects the shared overload; passing the QSize itself would call this
  // function again without end.
  const Size scaled = Scaled(Size{size.width(), size.height()}, factor);
  return {scaled.width, scaled.height};
}
inline QPoint CentredTopLeft(const QRect& screen, const QSize& window) {
  // Converting both arguments likewise reaches the shared overload, not this one.
  const Point point = CentredTopLeft(FromQt(screen), Size{window.width(), window.height()});
  return {point.x, point.y};
}

}  // namespace ui
