// The batch window's controls and where they go: a table at the design's 96 dpi and 13-pixel
// text height, like the main window's, with anchors that say how each control follows when the
// window is resized (the device table takes what the user adds; buttons keep to their edge).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/common/form_definition.h"

namespace ui::win32 {

enum class BatchKind {
  kLabel,
  kEdit,
  kPasswordEdit,
  kNumberEdit,
  kUpDown,
  kButton,
  kDefaultButton,
  kCheckBox,
  kFirstRadio,  // starts the radio group and is checked
  kRadio,
  kGroupBox,
  kListView,
};

// How a control follows a resize of the window.
enum Anchor : unsigned {
  kAnchorNone = 0,
  kStretchX = 1,  // grows with the width
  kStretchY = 2,  // grows with the height
  kRight = 4,     // keeps its distance to the right edge
  kBottom = 8,    // keeps its distance to the bottom edge
};

struct BatchControl {
  std::string_view name;
  BatchKind kind;
  Rect rect;  // in the window's client area, at the design's scale and size
  std::string text;
  unsigned anchors = kAnchorNone;
  // Empty for the window itself; the group box a control sits in is its parent.
  std::string_view parent{};
};

// The client area the table is designed for, which is also the smallest the window allows.
inline constexpr Size kBatchClientSize{640, 440};

// The device table's columns, in the shared rows' order (ui::BatchColumn): their widths at the
// design's scale and whether numbers are aligned to the right.
struct ColumnLayout {
  int width;
  bool rightAligned;
};
const std::vector<ColumnLayout>& BatchColumns();

// Every control in the order Tab visits them (labels stand before what they name).
const std::vector<BatchControl>& BatchLayout();

const BatchControl& FindBatchControl(std::string_view name);

// Where `control` goes in a client area of `client` at `scale`: the design rectangle scaled,
// then moved or stretched by what the client area has beyond the scaled design size.
Rect PlaceInClient(const BatchControl& control, double scale, Size client);

}  // namespace ui::win32
