/*
 * Keeps the form as one flat table of controls and derives lookup by name, creation order and Tab
 * order from it. Parent names turn the table into a tree, which TabSequence walks level by level
 * through AppendTabLevel and ControlsInTabOrder. The table is built on first use and not changed
 * afterwards, so the references, pointers and name views handed out stay valid. The scaling and
 * placing functions are separate arithmetic on the values passed in.
 */
#include "ui/common/form_definition.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "upgrade/upgrade_defaults.h"

namespace ui {
namespace {

// Rounds to the nearest pixel, halves away from zero: 13 at 1.5 is 19.5, so 20.
int Scale(int value, double factor) { return static_cast<int>(std::lround(value * factor)); }

std::vector<Control> MakeDefinition() {
  using K = ControlKind;
  const std::string_view form = kFormName;
  const std::string_view group = "GroupBox1";
  // Row order counts: controls with tab order -1 keep it when sorted. Tab orders restart under
  // each parent, so both edtImagePath and edtIP have 0.
  return {
      {"Label1", K::kLabel, form, {16, 16, 57, 13}, "升级文件", -1},
      {"Label7", K::kLabel, form, {16, 184, 57, 13}, "上传文件", -1},
      {"Label8", K::kLabel, form, {16, 216, 57, 13}, "升级程序", -1},
      {"edtImagePath", K::kEdit, form, {80, 12, 329, 21}, "", 0},
      {"btnPath", K::kButton, form, {424, 10, 41, 25}, "...", 1},
      {"GroupBox1", K::kGroupBox, form, {16, 40, 449, 129}, "设备信息", 2},
      {"Label2", K::kLabel, group, {40, 32, 41, 13}, "IP地址", -1},
      {"Label3", K::kLabel, group, {40, 64, 33, 13}, "端口", -1},
      {"Label4", K::kLabel, group, {248, 32, 41, 13}, "用户名", -1},
      {"Label5", K::kLabel, group, {248, 64, 33, 13}, "密码", -1},
      {"Label6", K::kLabel, group, {40, 96, 57, 13}, "升级目标", -1},
      {"edtIP", K::kEdit, group, {88, 28, 105, 21}, std::string(upgrade::kFactoryAddress), 0},
      {"edtPort", K::kEdit, group, {88, 60, 105, 21}, std::string(upgrade::kDefaultPort), 1},
      {"edtUsr", K::kEdit, group, {296, 28, 105, 21}, std::string(upgrade::kDefaultUser), 2},
      {"edtPwd", K::kEdit, group, {296, 60, 105, 21}, upgrade::DefaultPassword(), 3},
      {"rbIPC", K::kRadioButton, group, {112, 96, 49, 17}, "IPC", 4},
      {"rbDSP", K::kRadioButton, group, {168, 96, 49, 17}, "DSP", 5},
      {"pbUpload", K::kProgressBar, form, {80, 182, 305, 17}, "", 3},
      {"btnUpgrade", K::kButton, form, {400, 194, 65, 25}, "升级", 4},
      {"pbUpgrade", K::kProgressBar, form, {80, 214, 305, 17}, "", 5},
  };
}

void AppendTabLevel(std::string_view parent, std::vector<std::string_view>& sequence) {
  for (const Control* control : ControlsInTabOrder(parent)) {
    // Skips the control's children too.
    if (control->tabOrder < 0) continue;
    // A group box and a progress bar take no focus themselves; the group's controls do.
    if (control->kind != ControlKind::kGroupBox && control->kind != ControlKind::kProgressBar)
      sequence.push_back(control->name);
    // Each control is tried as a parent; one without children yields an empty level, which ends
    // the recursion.
    AppendTabLevel(control->name, sequence);
  }
}

}  // namespace

const std::vector<Control>& FormDefinition() {
  static const std::vector<Control> definition = MakeDefinition();
  return definition;
}

const Control& FindControl(std::string_view name) {
  for (const Control& control : FormDefinition()) {
    if (control.name == name) return control;
  }
  throw std::out_of_range("the form has no control " + std::string(name));
}

std::vector<const Control*> ControlsInTabOrder(std::string_view parent) {
  std::vector<const Control*> level;
  for (const Control& control : FormDefinition()) {
    if (control.parent == parent) level.push_back(&control);
  }
  // Two controls without a tab order compare as equal, so only a stable sort keeps them in table
  // order. The form's level ends with btnUpgrade (4), pbUpgrade (5), Label1, Label7, Label8.
  std::stable_sort(level.begin(), level.end(), [](const Control* a, const Control* b) {
    const bool a_stops = a->tabOrder >= 0;
    const bool b_stops = b->tabOrder >= 0;
    if (a_stops != b_stops) return a_stops;
    return a_stops && a->tabOrder < b->tabOrder;
  });
  return level;
}

std::vector<std::string_view> TabSequence() {
  std::vector<std::string_view> sequence;
  AppendTabLevel(kFormName, sequence);
  return sequence;
}

double ScaleFactor(int textHeight) {
  if (textHeight <= 0) return 1.0;
  return static_cast<double>(textHeight) / kDesignTextHeight;
}

Rect Scaled(const Rect& rect, double factor) {
  const int left = Scale(rect.left, factor);
  const int top = Scale(rect.top, factor);
  const int right = Scale(rect.left + rect.width, factor);
  const int bottom = Scale(rect.top + rect.height, factor);
  // At 1.5, left 1 and width 1 give edges 2 and 3, so width 1; rounding the width alone would give
  // 2 and overlap a neighbour that starts at 3.
  return {left, top, right - left, bottom - top};
}

Size Scaled(const Size& size, double factor) {
  const Rect rect = Scaled(Rect{0, 0, size.width, size.height}, factor);
  return {rect.width, rect.height};
}

Point CentredTopLeft(const Rect& screen, const Size& window) {
  // C++ integer division truncates toward zero, which is the rule: -219 / 2 is -109, not -110.
  return {screen.left + (screen.width - window.width) / 2,
          screen.top + (screen.height - window.height) / 2};
}

Placement PlaceInWorkArea(Size wanted, Size minimum, Size frame, const Rect& workArea) {
  // The minimum is applied last, so it wins even when the work area is too small for it.
  const Size client{
      std::max(minimum.width, std::min(wanted.width, workArea.width - frame.width)),
      std::max(minimum.height, std::min(wanted.height, workArea.height - frame.height))};
  // Clamps the offset at 0: an area 1000 wide with a client of 1100 and a frame of 16 would give
  // -58, which puts the window at the area's left edge, running over on the right.
  const Point topLeft{
      workArea.left + std::max(0, (workArea.width - client.width - frame.width) / 2),
      workArea.top + std::max(0, (workArea.height - client.height - frame.height) / 2)};
  return {topLeft, client};
}

}  // namespace ui
