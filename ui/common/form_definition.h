// The main window as both front ends build it: every control with its name, kind, parent,
// position, size, initial text and tab order, at the design's 96 dpi and 13-pixel text height,
// and the arithmetic that scales the form for the running font and centres it on the screen.
// Plain values and functions, without a toolkit, so that the rules are tested once and the Qt
// and Win32 windows cannot drift apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ui {

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class ControlKind { kLabel, kEdit, kButton, kGroupBox, kRadioButton, kProgressBar };

// The form itself, as the parent of its top-level controls.
inline constexpr std::string_view kFormName = "fmUpgrade";

struct Control {
  std::string_view name;  // the control's identity in code: "edtImagePath", "GroupBox1", ...
  ControlKind kind;
  std::string_view parent;  // kFormName or "GroupBox1"
  Rect rect;                // relative to the parent's client area, at the design's scale
  std::string text;         // caption or initial text (UTF-8); empty where there is none
  int tabOrder;             // among the controls of the same parent; -1 for none
};

// The client area at the design's scale.
inline constexpr Size kClientSize{482, 242};
// The progress bars' range.
inline constexpr int kProgressMin = 0;
inline constexpr int kProgressMax = 100;
// The password edit shows this for every character.
inline constexpr char kPasswordChar = '*';

// Every control, in the order of the form definition (labels first, as the form lists them).
const std::vector<Control>& FormDefinition();
// The row of `name`; throws std::out_of_range for a name the form does not have.
const Control& FindControl(std::string_view name);
// The controls of `parent` in their tab order, those without one after them (in the order of
// the definition): the order a window creates them in, where Tab follows creation.
std::vector<const Control*> ControlsInTabOrder(std::string_view parent);
// The controls that take part in Tab, in the order Tab visits them: the form's controls by tab
// order, a group box's own controls where the group box stands. Both windows follow it.
std::vector<std::string_view> TabSequence();

// The form is laid out for a font whose text height is this many pixels (8 points at 96 dpi).
inline constexpr int kDesignTextHeight = 13;

// How much the form must grow (or shrink) for a font of `textHeight` pixels: textHeight / 13.
// The running text height already carries the monitor's DPI, so this is the one factor. A height
// that cannot be measured (0 or less) leaves the layout as designed.
double ScaleFactor(int textHeight);

// `rect` at `factor`. The edges are scaled, not the sizes, so that controls that touch at the
// design size still touch and none drifts by accumulated rounding.
Rect Scaled(const Rect& rect, double factor);
Size Scaled(const Size& size, double factor);

// The top-left corner that centres a window of outer size `window` on `screen` (the full screen,
// not its work area): half the difference, truncated toward zero. Negative when the screen is
// smaller than the window; the window is then placed partly off the screen, as asked.
Point CentredTopLeft(const Rect& screen, const Size& window);

// Where a resizable window opens in a monitor's work area (the screen less the taskbar): with a
// client area of `wanted` where the area has room for it and the `frame` around it, smaller
// where it has not (a laptop's 1366x768 at 144 dpi), never below `minimum`; centred in the
// area, and never left of it or above it, so that the title bar can always be reached.
struct Placement {
  Point topLeft;  // of the outer window
  Size client;
  friend bool operator==(const Placement&, const Placement&) = default;
};
Placement PlaceInWorkArea(Size wanted, Size minimum, Size frame, const Rect& workArea);

}  // namespace ui
