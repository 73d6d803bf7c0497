/*
 * Describes the batch window as data and works out from it where each control goes. The table
 * gives each control its design rectangle, starting text, anchors and optional parent; it is built
 * on first use and then shared by reference. BatchWindow walks it once to create the controls and
 * again at each arrangement, when PlaceInClient turns a design rectangle into a place for the
 * current scale and client area. A control's name ties the two passes together, and
 * FindBatchControl leads from a child's parent name to the group box it is placed against. No
 * window handle is kept here and no system call made.
 */
#include "ui/win32/batch_layout.h"

#include <algorithm>
#include <stdexcept>

#include "ui/common/batch_host.h"
#include "ui/common/history_host.h"
#include "upgrade/upgrade_defaults.h"

namespace ui::win32 {
namespace {

// Rectangles are in the whole window's client coordinates, also for controls inside grpDefaults:
// BatchWindow::Arrange subtracts the box's place later. lblPort at (24, 82) in the box at (12, 58)
// thus ends up at (12, 24) within it at scale 1.
std::vector<BatchControl> MakeLayout() {
  using K = BatchKind;
  // Places tied to the right or bottom edge are written in terms of w and h, so they follow a
  // change of the design size. With w = 640, btnPath starts at 640 - 12 - 41 = 587 and
  // edtImagePath is 503 wide, ending at 579, which leaves a gap of 8.
  constexpr int w = kBatchClientSize.width;
  constexpr int h = kBatchClientSize.height;
  // Order matters beyond Tab: CreateControls looks a parent up among the controls already made, so
  // a group box must stand before its children. Each entry anchors an axis in one way at most,
  // since PlaceInClient would apply both a stretch and a move and push the control past the edge.
  return {
      {"lblImagePath", K::kLabel, {12, 16, 60, 13}, "升级文件"},
      {"edtImagePath", K::kEdit, {76, 12, w - 76 - 12 - 41 - 8, 21}, "", kStretchX},
      {"btnPath", K::kButton, {w - 12 - 41, 10, 41, 25}, "...", kRight},
      {"lblImageInfo", K::kLabel, {76, 38, w - 76 - 12, 13}, "", kStretchX},
      {"grpDefaults", K::kGroupBox, {12, 58, w - 24, 50}, "默认值", kStretchX},
      {"lblPort", K::kLabel, {24, 82, 30, 13}, "端口", kAnchorNone, "grpDefaults"},
      {"edtPort",
       K::kEdit,
       {56, 78, 60, 21},
       std::string(upgrade::kDefaultPort),
       kAnchorNone,
       "grpDefaults"},
      {"lblUsr", K::kLabel, {132, 82, 41, 13}, "用户名", kAnchorNone, "grpDefaults"},
      {"edtUsr",
       K::kEdit,
       {176, 78, 96, 21},
       std::string(upgrade::kDefaultUser),
       kAnchorNone,
       "grpDefaults"},
      {"lblPwd", K::kLabel, {288, 82, 30, 13}, "密码", kAnchorNone, "grpDefaults"},
      {"edtPwd",
       K::kPasswordEdit,
       {320, 78, 96, 21},
       upgrade::DefaultPassword(),
       kAnchorNone,
       "grpDefaults"},
      {"lblTarget", K::kLabel, {432, 82, 57, 13}, "升级目标", kAnchorNone, "grpDefaults"},
      {"rbIPC", K::kFirstRadio, {492, 80, 49, 17}, "IPC", kAnchorNone, "grpDefaults"},
      {"rbDSP", K::kRadio, {544, 80, 49, 17}, "DSP", kAnchorNone, "grpDefaults"},
      {"lblAddress", K::kLabel, {12, 122, 60, 13}, "IP地址"},
      {"edtAddress", K::kEdit, {76, 118, 150, 21}, ""},
      {"btnAdd", K::kButton, {234, 116, 56, 25}, "添加"},
      {"btnImport", K::kButton, {296, 116, 56, 25}, "导入…"},
      {"btnRemove", K::kButton, {358, 116, 56, 25}, "删除"},
      // The selected rows' own target and port: the defaults reach only rows added later.
      {"btnSetIpc", K::kButton, {426, 116, 64, 25}, std::string(kSetIpcButton)},
      {"btnSetDsp", K::kButton, {496, 116, 64, 25}, std::string(kSetDspButton)},
      {"btnSetPort", K::kButton, {566, 116, 56, 25}, std::string(kSetPortButton)},
      {"lblParallel", K::kLabel, {12, 154, 60, 13}, "并行"},
      {"edtParallel", K::kNumberEdit, {76, 150, 40, 21}, "8"},
      {"udParallel", K::kUpDown, {116, 150, 17, 21}, ""},
      {"lblRetries", K::kLabel, {148, 154, 30, 13}, "重试"},
      {"edtRetries", K::kNumberEdit, {180, 150, 32, 21}, "0"},
      {"udRetries", K::kUpDown, {212, 150, 17, 21}, ""},
      {"chkSkipUpgraded", K::kCheckBox, {248, 152, 180, 17}, std::string(kSkipUpgradedDevices)},
      // The restarts, and the rate every upload shares.
      {"chkRestart", K::kCheckBox, {12, 180, 172, 17}, std::string(kRestartEachDevice)},
      {"chkVerifyReturn", K::kCheckBox, {190, 180, 136, 17}, std::string(kVerifyReturn)},
      {"edtReturnWatch",
       K::kNumberEdit,
       {328, 178, 44, 21},
       std::to_string(upgrade::kVerifyReturn.initial)},
      {"lblReturnWatchAfter", K::kLabel, {376, 182, 16, 13}, std::string(kReturnWatchAfter)},
      {"lblRateBefore", K::kLabel, {404, 182, 28, 13}, std::string(kRateBefore)},
      {"edtMaxRate", K::kEdit, {434, 178, 44, 21}, ""},
      {"lblRateAfter", K::kLabel, {482, 182, 44, 13}, std::string(kRateAfter)},
      // The guards of a rollout, each a field between the words that say what it is.
      {"lblCanaryBefore", K::kLabel, {12, 210, 40, 13}, std::string(kCanaryBefore)},
      {"edtCanary", K::kEdit, {54, 206, 32, 21}, ""},
      {"lblCanaryAfter", K::kLabel, {90, 210, 66, 13}, std::string(kCanaryAfter)},
      {"lblHaltBefore", K::kLabel, {166, 210, 54, 13}, std::string(kHaltBefore)},
      {"edtHaltCount", K::kEdit, {222, 206, 32, 21}, ""},
      {"lblHaltBetween", K::kLabel, {258, 210, 28, 13}, std::string(kHaltBetween)},
      {"edtHaltPercent", K::kEdit, {288, 206, 32, 21}, ""},
      {"lblHaltAfter", K::kLabel, {324, 210, 56, 13}, std::string(kHaltAfter)},
      {"lblWindowBefore", K::kLabel, {390, 210, 28, 13}, std::string(kWindowBefore)},
      {"edtWindowStart", K::kEdit, {420, 206, 52, 21}, ""},
      {"lblWindowBetween", K::kLabel, {475, 210, 10, 13}, std::string(kWindowBetween)},
      {"edtWindowEnd", K::kEdit, {487, 206, 52, 21}, ""},
      {"lblWindowAfter", K::kLabel, {543, 210, 56, 13}, std::string(kWindowAfter)},
      {"lvDevices", K::kListView, {12, 236, w - 24, 140}, "", kStretchX | kStretchY},
      {"lblTotals", K::kLabel, {12, 384, w - 24, 13}, "", kStretchX | kBottom},
      {"btnRetryFailed",
       K::kButton,
       {12, h - 36, 110, 25},
       std::string(kRetryFailedButton),
       kBottom},
      {"btnRestartRows",
       K::kButton,
       {130, h - 36, 96, 25},
       std::string(kRestartRowsButton),
       kBottom},
      {"btnExport", K::kButton, {234, h - 36, 80, 25}, std::string(kExportButton), kBottom},
      {"btnStart",
       K::kDefaultButton,
       {w - 12 - 75, h - 36, 75, 25},
       std::string(kStartButton),
       kRight | kBottom},
      // Left of Start, which keeps its corner; Tab reaches it after Start.
      {"btnHistory",
       K::kButton,
       {w - 12 - 75 - 8 - 80, h - 36, 80, 25},
       std::string(kHistoryMenuItem),
       kRight | kBottom},
  };
}

}  // namespace

const std::vector<BatchControl>& BatchLayout() {
  // Built once, at the first call, and never changed afterwards, so references into it, such as
  // those FindBatchControl returns, stay valid while the program runs.
  static const std::vector<BatchControl> layout = MakeLayout();
  return layout;
}

// A column's position here is its BatchColumn value: CreateColumns casts the running index to get
// the title, so reordering one without the other puts titles over the wrong widths. The last entry
// is also special, as Arrange passes its width to StretchLastColumn.
const std::vector<ColumnLayout>& BatchColumns() {
  // Address, port, target, state, progress, speed, attempts, message.
  static const std::vector<ColumnLayout> columns = {
      {100, false}, {48, true}, {44, false}, {170, false},
      {48, true},   {72, true}, {40, true},  {170, false},
  };
  return columns;
}

// Exact, case-sensitive match by linear search. An unknown name is a programming error and throws
// rather than returning a null, so callers use the reference without a check.
const BatchControl& FindBatchControl(std::string_view name) {
  for (const BatchControl& control : BatchLayout()) {
    if (control.name == name) return control;
  }
  throw std::out_of_range("the batch window has no control " + std::string(name));
}

// At scale 1 a client area of 760 x 520 has 120 and 80 to spare: lvDevices grows from 616 x 140 to
// 736 x 220, and btnStart moves from (553, 404) to (673, 484).
Rect PlaceInClient(const BatchControl& control, double scale, Size client) {
  Rect rect = Scaled(control.rect, scale);
  // The client size is in real pixels, so the design size must be scaled before the two are
  // compared; what is left over is added as it is, without scaling it again.
  const Size design = Scaled(kBatchClientSize, scale);
  // Never smaller than designed: the window's minimum size keeps it so, and a client area
  // that is momentarily smaller (while minimised) must not turn sizes negative.
  const int extraX = std::max(0, client.width - design.width);
  const int extraY = std::max(0, client.height - design.height);
  if (control.anchors & kStretchX) rect.width += extraX;
  if (control.anchors & kStretchY) rect.height += extraY;
  if (control.anchors & kRight) rect.left += extraX;
  // The table grows by the same extraY that moves what stands below it, so the gap between them
  // holds: in a client area 80 taller at scale 1, lvDevices ends at 456 and lblTotals starts at
  // 464.
  if (control.anchors & kBottom) rect.top += extraY;
  return rect;
}

}  // namespace ui::win32
