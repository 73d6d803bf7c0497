#include "ui/common/history_host.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <variant>

#include "history/device_state.h"
#include "history/history.h"
#include "history/history_text.h"
#include "net/sha256.h"
#include "net/socket.h"
#include "net/utf8_text.h"
#include "ui/common/export_file.h"
#include "upgrade/csv.h"
#include "upgrade/device_list.h"
#include "upgrade/fleet_report.h"
#include "upgrade/spoken_text.h"
#include "upgrade/text_formats.h"

namespace ui {
namespace {

using Clock = std::chrono::steady_clock;

// How often the rows read so far are handed to the window: one wake-up per redraw at most,
// however fast the database gives them.
constexpr std::chrono::milliseconds kTick{100};
// The first rows go at once, so that the window fills while the rest is read; then blocks of
// this many at most, so that no block is large to hand over.
constexpr std::size_t kFirstBlockRows = 256;
constexpr std::size_t kBlockRows = 8192;

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool IsSha256(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == text.npos;
}

std::string Lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// The history's outcomes in the batch window's words.
struct Outcome {
  std::string_view word;
  RowState state;
};
constexpr Outcome kOutcomes[] = {
    {"upgraded", RowState::kUpgraded},       {"failed", RowState::kFailed},
    {"interrupted", RowState::kInterrupted}, {"unknown", RowState::kUnknown},
    {"skipped", RowState::kSkipped},         {"not-started", RowState::kNotStarted},
    {"restarted", RowState::kRestarted},
};

// The choices that pick records by their outcome.
struct OutcomeFilter {
  OutcomeChoice choice;
  std::string_view word;
  RowState state;
};
constexpr OutcomeFilter kOutcomeFilters[] = {
    {OutcomeChoice::kSkipped, "skipped", RowState::kSkipped},
    {OutcomeChoice::kNotStarted, "not-started", RowState::kNotStarted},
};

// The choices that pick devices by their state: the states' own order.
std::optional<history::State> ChosenState(OutcomeChoice choice) {
  const int first = static_cast<int>(OutcomeChoice::kRunning);
  const int at = static_cast<int>(choice);
  if (at < first || at > static_cast<int>(OutcomeChoice::kNever)) return std::nullopt;
  return static_cast<history::State>(at - first);
}

// A state only an image given can tell.
bool NeedsImage(history::State state) {
  return state == history::State::kOtherImage || state == history::State::kNever;
}

std::string StateWords(history::State state) {
  return std::string(history::StateText(state, upgrade::Language::kChinese));
}

// A record's outcome in the batch window's words; a word of another tool as it is, escaped.
std::string OutcomeText(std::string_view word) {
  for (const Outcome& outcome : kOutcomes)
    if (outcome.word == word) return std::string(StateText(outcome.state));
  return history::ShownText(word);
}

std::string TargetText(std::string_view target) {
  if (target == "ipc") return "IPC";
  if (target == "dsp") return "DSP";
  return history::ShownText(target);
}

// Whether the device confirmed a restart and, where that was checked, came back.
std::string RestartText(const history::Record& record) {
  if (record.restarted) {
    if (!record.returned) return "已重启";
    return *record.returned ? "已重启，已恢复" : "已重启，未恢复";
  }
  return record.restart_requested ? "未确认重启" : "";
}

// "2026-01-05", also "2026-1-5" or "2026/01/05": a calendar date, or nothing.
std::optional<std::chrono::year_month_day> ParseDate(std::string_view text) {
  int parts[3] = {0, 0, 0};
  std::size_t digits[3] = {0, 0, 0};
  std::size_t part = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits[part] > 4) return std::nullopt;
      parts[part] = parts[part] * 10 + (c - '0');
    } else if ((c == '-' || c == '/') && part < 2 && digits[part] > 0) {
      ++part;
    } else {
      return std::nullopt;
    }
  }
  if (part != 2 || digits[0] != 4 || digits[1] > 2 || digits[2] == 0 || digits[2] > 2)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{parts[0]},
                                         std::chrono::month{static_cast<unsigned>(parts[1])},
                                         std::chrono::day{static_cast<unsigned>(parts[2])}};
  if (!date.ok()) return std::nullopt;
  return date;
}

// The moment (UTC) whose local clock reads `local`: the offset asked at a first guess, then at
// the moment that guess gives, which is right on either side of a change of the zone's offset.
std::chrono::sys_seconds FromLocal(std::chrono::sys_seconds local,
                                   const HistoryHost::OffsetOf& offsetOf) {
  const std::chrono::seconds guess = offsetOf(local).value_or(std::chrono::seconds{0});
  return local - offsetOf(local - guess).value_or(guess);
}

// The device of a row as a batch takes it; `target` 0 where no batch could take it.
struct RowKey {
  net::Ipv4Address address{};
  std::uint16_t port = 0;
  std::uint8_t target = 0;  // 1 + the protocol's target
};

RowKey KeyOf(const history::Record& record) {
  RowKey key;
  const std::optional<net::Ipv4Address> address = net::ParseIpv4(record.address);
  const std::optional<std::uint32_t> target = upgrade::ParseTarget(record.target);
  if (!address || !target || record.port < 1 || record.port > 65535) return key;
  key.address = *address;
  key.port = static_cast<std::uint16_t>(record.port);
  key.target = static_cast<std::uint8_t>(1 + *target);
  return key;
}

std::string AddressText(const net::Ipv4Address& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

}  // namespace

std::string_view HistoryColumnTitle(HistoryColumn column) {
  switch (column) {
    case HistoryColumn::kStarted:
      return "开始时间";
    case HistoryColumn::kDevice:
      return "设备";
    case HistoryColumn::kTarget:
      return "目标";
    case HistoryColumn::kOutcome:
      return "结果";
    case HistoryColumn::kAttempts:
      return "尝试";
    case HistoryColumn::kRestart:
      return "重启";
    case HistoryColumn::kImage:
      return "镜像";
    case HistoryColumn::kMessage:
      return "信息";
    case HistoryColumn::kDetail:
      return "原因";
  }
  return "";
}

int HistoryColumnWidth(HistoryColumn column) {
  // The detail, the longest, gets the most, and whatever the table has beyond the others.
  constexpr int kWidths[kHistoryColumnCount] = {140, 124, 40, 60, 36, 90, 130, 100, 200};
  return kWidths[static_cast<int>(column)];
}

std::string_view HistoryColumnSample(HistoryColumn column) {
  switch (column) {
    case HistoryColumn::kStarted:
      return "2026-01-05 17:14 +08:00";
    case HistoryColumn::kDevice:
      return "192.168.100.200:6258";
    case HistoryColumn::kOutcome:
      return "已升级并已恢复";
    case HistoryColumn::kRestart:
      return "已重启，未恢复";
    default:
      return "";
  }
}

std::string_view OutcomeChoiceText(OutcomeChoice choice) {
  if (choice == OutcomeChoice::kAny) return "全部结果";
  if (choice == OutcomeChoice::kNotRunningImage) return "未运行此镜像";
  if (const std::optional<history::State> state = ChosenState(choice))
    return history::StateText(*state, upgrade::Language::kChinese);
  for (const OutcomeFilter& filter : kOutcomeFilters)
    if (filter.choice == choice) return StateText(filter.state);
  return "";
}

std::string DeviceListCsv(const std::vector<BatchDevice>& devices) {
  std::string csv = "address,port,target";
  csv += upgrade::kCsvLineEnd;
  for (const BatchDevice& device : devices) {
    csv += upgrade::CsvCell(device.address);
    csv += ',';
    csv += upgrade::CsvCell(device.port);
    csv += ',';
    csv += upgrade::TargetName(device.target);
    csv += upgrade::kCsvLineEnd;
  }
  return csv;
}

DeviceListFile::DeviceListFile(const std::vector<BatchDevice>& devices) {
  std::error_code failed;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(failed);
  if (failed) return;
  // A name nobody guesses, so that no other user's file can stand in for it.
  std::random_device random;
  const std::uint64_t name = (static_cast<std::uint64_t>(random()) << 32) ^ random() ^
                             static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  path_ = folder / ("remote-upgrade-devices-" + std::to_string(name) + ".csv");
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  const std::string csv = DeviceListCsv(devices);
  out.write(csv.data(), static_cast<std::streamsize>(csv.size()));
  out.close();
  if (out) pathUtf8_ = net::PathToUtf8(path_);
}

DeviceListFile::~DeviceListFile() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove(path_, ignored);
}

// Rows of shown text, compact: every cell of a block in one string, with where each ends; after
// a row's cells, its image's whole path (the image's cell is the file's name).
struct HistoryHost::Block {
  static constexpr std::size_t kCellsPerRow = kHistoryColumnCount + 1;
  std::string text;
  std::vector<std::uint32_t> ends;  // kCellsPerRow per row
  std::vector<RowKey> keys;
  // The state shown in each row's outcome, when it shows one.
  std::vector<std::optional<history::State>> states;

  std::size_t size() const { return keys.size(); }

  std::string_view Cell(std::size_t row, HistoryColumn column) const {
    return At(row * kCellsPerRow + static_cast<std::size_t>(column));
  }
  // The cell's whole text: the image's path, the others as they are shown.
  std::string_view Whole(std::size_t row, HistoryColumn column) const {
    return column == HistoryColumn::kImage ? At(row * kCellsPerRow + kHistoryColumnCount)
                                           : Cell(row, column);
  }
  std::string_view At(std::size_t at) const {
    const std::uint32_t start = at == 0 ? 0 : ends[at - 1];
    return std::string_view(text).substr(start, ends[at] - start);
  }

  // `state`: the device's, where the row stands for the device; else the record's own is shown.
  void Add(const history::Record& record, std::optional<history::State> state,
           history::TimeText& shown) {
    if (!state) state = history::StateLeftBy(record);
    const auto cell = [&](std::string_view value) {
      text += value;
      ends.push_back(static_cast<std::uint32_t>(text.size()));
    };
    cell(shown(record.started));
    cell(history::ShownText(record.address) + ":" + std::to_string(record.port));
    cell(TargetText(record.target));
    cell(state ? StateWords(*state) : OutcomeText(record.outcome));
    cell(std::to_string(record.attempts));
    cell(RestartText(record));
    // Its folders make a narrow column say nothing; the name is cut before it is escaped.
    cell(history::ShownText(std::string(FileNameOf(record.image))));
    cell(history::ShownText(history::MessageIn(upgrade::Language::kChinese, record)));
    cell(history::ShownText(history::DetailIn(upgrade::Language::kChinese, record)));
    cell(history::ShownText(record.image));
    keys.push_back(KeyOf(record));
    states.push_back(state);
  }
};

// A query as the store and the worker take it.
struct HistoryHost::Plan {
  history::Filter filter;
  // A range: the record's address is one of these (sorted). One address the store picks itself.
  std::vector<std::string> addresses;
  // Hashed on the worker: its digest picks the image, or is the image devices do not run.
  std::filesystem::path imageFile;
  // Each device once, by its state against the image of `sha256` (empty: of its latest record):
  // those whose state does not run it, or those in `state`.
  bool notRunning = false;
  std::optional<history::State> state;
  std::string sha256;

  bool InRange(const history::Record& record) const {
    return addresses.empty() ||
           std::binary_search(addresses.begin(), addresses.end(), record.address);
  }

  using Visit = std::function<bool(const history::Record&, std::optional<history::State>)>;

  // Every record the query shows, in order, until `each` returns false, with the device's state
  // where the row stands for a device: for a state or 未运行此镜像, each device's latest record
  // where its state against the image (history/device_state.h) is the one chosen, or not one
  // that runs it.
  bool Each(history::Store& store, const Visit& each, std::string& error) const {
    if (notRunning || state) {
      return history::EachDeviceState(
          store, filter, sha256,
          [&](const history::Record& latest, const history::DeviceState& device) {
            if (!InRange(latest)) return true;
            if (notRunning && history::RunsIt(device.state)) return true;
            if (state && device.state != *state) return true;
            return each(latest, device.state);
          },
          error);
    }
    return store.Query(
        filter,
        [&](const history::Record& record) {
          return !InRange(record) || each(record, std::nullopt);
        },
        error);
  }
};

namespace {

using Plan = HistoryHost::Plan;

// The window's fields as a query, or what is wrong with them.
std::variant<Plan, std::string> MakePlan(const HistoryFilter& fields,
                                         const HistoryHost::OffsetOf& offsetOf) {
  Plan plan;
  const std::string_view device = Trim(fields.device);
  if (!device.empty()) {
    std::string_view address = device;
    if (const auto colon = device.rfind(':'); colon != std::string_view::npos) {
      const auto port = net::ParsePort(device.substr(colon + 1));
      if (!port || *port == 0)
        return std::string(kDeviceInvalid) + "not a port from 1 to 65535: " + std::string(device);
      plan.filter.port = *port;
      address = device.substr(0, colon);
    }
    upgrade::AddressRange range = upgrade::ExpandAddress(address);
    if (!range.error.empty()) return std::string(kDeviceInvalid) + range.error;
    if (range.addresses.size() == 1) {
      plan.filter.address = range.addresses.front();
    } else {
      std::sort(range.addresses.begin(), range.addresses.end());
      plan.addresses = std::move(range.addresses);
    }
  }

  std::optional<std::chrono::year_month_day> from;
  std::optional<std::chrono::year_month_day> to;
  for (auto [text, date] : {std::pair{Trim(fields.from), &from}, std::pair{Trim(fields.to), &to}}) {
    if (text.empty()) continue;
    *date = ParseDate(text);
    if (!*date) return std::string(kDateInvalid) + std::string(text);
  }
  if (from && to && std::chrono::sys_days{*from} > std::chrono::sys_days{*to})
    return std::string(kDatesBackwards);
  // The local days' bounds in UTC, as the history keeps its times: from the first moment of
  // `from` to the last millisecond of `to`.
  if (from) plan.filter.since = upgrade::IsoTime(FromLocal(std::chrono::sys_days{*from}, offsetOf));
  if (to) {
    const auto next = FromLocal(std::chrono::sys_days{*to} + std::chrono::days{1}, offsetOf);
    plan.filter.until = upgrade::IsoTime(next - std::chrono::milliseconds{1});
  }

  const std::string_view image = Trim(fields.image);
  plan.state = ChosenState(fields.outcome);
  plan.notRunning = fields.outcome == OutcomeChoice::kNotRunningImage;
  if (plan.notRunning || plan.state) {
    // The command line's --not-image and --not-restarted: each device's latest record, by the
    // device and the days alone; the image, if any, is what they are held against.
    if (image.empty() && (plan.notRunning || NeedsImage(*plan.state)))
      return std::string(kImageNeeded);
    plan.filter.latest = true;
    if (image.empty()) return plan;
    if (!fields.imageIsFile && IsSha256(image))
      plan.sha256 = Lowercase(image);
    else
      plan.imageFile = net::PathFromUtf8(image);
    return plan;
  }
  if (!image.empty()) {
    if (fields.imageIsFile)
      plan.imageFile = net::PathFromUtf8(image);
    else
      plan.filter.image = std::string(image);
  }
  plan.filter.latest = fields.latest;
  for (const OutcomeFilter& outcome : kOutcomeFilters)
    if (outcome.choice == fields.outcome) plan.filter.outcomes = {std::string(outcome.word)};
  return plan;
}

// The digest the plan waits for, filled in; false, and `problem`, when the file cannot be read.
bool HashImage(Plan& plan, const std::atomic<bool>& cancel, std::string& problem) {
  if (plan.imageFile.empty()) return true;
  const std::optional<net::Sha256Digest> digest = net::Sha256OfFile(plan.imageFile, &cancel);
  if (!digest) {
    problem = std::string(kCannotReadFile) + net::PathToUtf8(plan.imageFile);
    return false;
  }
  (plan.notRunning || plan.state ? plan.sha256 : plan.filter.image.emplace()) = net::ToHex(*digest);
  return true;
}

}  // namespace

// Between the workers and the window's thread. Everything under `mutex`; `query` and `exportId`
// name the query and the export the workers may still report on, so that one given up posts
// nothing.
class HistoryHost::Shared {
 public:
  explicit Shared(Wake wakeUp) : wake(std::move(wakeUp)) {}

  // With `mutex` held.
  void WakeLocked() {
    if (!open || wakePending || !wake) return;
    wakePending = true;
    wake();
  }

  std::mutex mutex;
  Wake wake;
  bool open = true;
  bool wakePending = false;

  std::uint64_t query = 0;
  std::shared_ptr<std::atomic<bool>> queryCancel;
  std::vector<std::shared_ptr<const Block>> blocks;
  bool ended = false;
  std::string message;

  std::uint64_t exportId = 0;
  std::shared_ptr<std::atomic<bool>> exportCancel;
  bool exportEnded = false;
  std::string exportNote;     // for the status, after a good export
  std::string exportMessage;  // for a box, after a failed one
};

namespace {

// The query's own thread: the records read, turned into rows and handed over a block at a time.
void Read(std::shared_ptr<HistoryHost::Shared> shared, std::uint64_t query, Plan plan,
          std::filesystem::path file, HistoryHost::OffsetOf offsetOf,
          std::shared_ptr<std::atomic<bool>> cancel) {
  using Block = HistoryHost::Block;
  auto post = [&](std::shared_ptr<Block> block, bool ended, std::string message) {
    std::lock_guard lock(shared->mutex);
    if (shared->query != query) return;
    if (block && block->size() > 0) shared->blocks.push_back(std::move(block));
    shared->ended = ended;
    shared->message = std::move(message);
    shared->WakeLocked();
  };
  std::string problem;
  if (!HashImage(plan, *cancel, problem)) {
    if (!*cancel) post(nullptr, true, problem);
    return;
  }
  std::string error;
  const std::unique_ptr<history::Store> store = history::Store::OpenReadOnly(file, error);
  if (!store) {
    post(nullptr, true, std::string(kHistoryUnreadable) + error);
    return;
  }
  history::TimeText shown(false, false, offsetOf);
  auto block = std::make_shared<Block>();
  std::size_t handed = 0;
  Clock::time_point last = Clock::now();
  const bool read = plan.Each(
      *store,
      [&](const history::Record& record, std::optional<history::State> state) {
        if (*cancel) return false;
        block->Add(record, state, shown);
        const bool first = handed == 0 && block->size() >= kFirstBlockRows;
        if (first || block->size() >= kBlockRows ||
            (block->size() % 64 == 0 && Clock::now() - last >= kTick)) {
          handed += block->size();
          post(std::move(block), false, {});
          block = std::make_shared<Block>();
          last = Clock::now();
        }
        return true;
      },
      error);
  if (*cancel) return;
  post(std::move(block), true, read ? std::string() : std::string(kHistoryUnreadable) + error);
}

// The export's own thread: the same records, read again, as `history --csv` writes them.
void Export(std::shared_ptr<HistoryHost::Shared> shared, std::uint64_t id, Plan plan,
            std::filesystem::path file, std::filesystem::path target, std::string targetText,
            std::shared_ptr<std::atomic<bool>> cancel) {
  auto post = [&](std::string note, std::string message) {
    std::lock_guard lock(shared->mutex);
    if (shared->exportId != id) return;
    shared->exportEnded = true;
    shared->exportNote = std::move(note);
    shared->exportMessage = std::move(message);
    shared->WakeLocked();
  };
  std::string problem;
  if (!HashImage(plan, *cancel, problem)) {
    post({}, problem);
    return;
  }
  std::string error;
  const std::unique_ptr<history::Store> store = history::Store::OpenReadOnly(file, error);
  if (!store) {
    post({}, std::string(kHistoryUnreadable) + error);
    return;
  }
  std::string csv = history::CsvStart();
  std::size_t count = 0;
  const bool read = plan.Each(
      *store,
      [&](const history::Record& record, std::optional<history::State>) {
        if (*cancel) return false;
        history::AppendCsvRow(csv, record);
        ++count;
        return true;
      },
      error);
  if (*cancel) return;
  if (!read) {
    post({}, std::string(kHistoryUnreadable) + error);
  } else if (std::string failed = WriteExport(target, csv, file); !failed.empty()) {
    post({}, std::string(kCannotWriteFile) + targetText + failed);
  } else {
    post("已导出 " + std::to_string(count) + " 条：" + targetText, {});
  }
}

}  // namespace

HistoryHost::HistoryHost(Wake wake, ThreadStarter startThread)
    : shared_(std::make_shared<Shared>(std::move(wake))),
      startThread_(std::move(startThread)),
      historyFile_(history::DefaultFile()),
      offsetOf_(history::SystemOffset()) {}

HistoryHost::~HistoryHost() {
  std::lock_guard lock(shared_->mutex);
  shared_->open = false;
  shared_->wake = nullptr;
  ++shared_->query;
  ++shared_->exportId;
  if (shared_->queryCancel) *shared_->queryCancel = true;
  if (shared_->exportCancel) *shared_->exportCancel = true;
}

std::string HistoryHost::Query(const HistoryFilter& filter) {
  std::variant<Plan, std::string> made = MakePlan(filter, offsetOf_);
  if (auto* problem = std::get_if<std::string>(&made)) return *problem;
  if (historyFile_.empty()) return std::string(kNoHistoryFile);
  auto plan = std::make_shared<const Plan>(std::move(std::get<Plan>(made)));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t query;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->queryCancel) *shared_->queryCancel = true;
    shared_->queryCancel = cancel;
    query = ++shared_->query;
    shared_->blocks.clear();
    shared_->ended = false;
    shared_->message.clear();
  }
  try {
    startThread_([shared = shared_, query, plan = *plan, file = historyFile_, offsetOf = offsetOf_,
                  cancel]() mutable {
      Read(std::move(shared), query, std::move(plan), std::move(file), std::move(offsetOf),
           std::move(cancel));
    });
  } catch (...) {
    reading_ = false;
    return std::string(kWorkerNotStarted);
  }
  plan_ = std::move(plan);
  chosenImage_ = filter.imageIsFile ? std::string(Trim(filter.image)) : std::string();
  reading_ = true;
  replacePending_ = true;
  error_.clear();
  return {};
}

HistoryHost::Update HistoryHost::Deliver() {
  Update update;
  std::vector<std::shared_ptr<const Block>> blocks;
  bool ended = false;
  bool exportEnded = false;
  std::string exportMessage;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->wakePending = false;
    if (!shared_->open) return update;
    if (reading_) {
      blocks.swap(shared_->blocks);
      ended = std::exchange(shared_->ended, false);
      if (ended) update.message = std::move(shared_->message);
    }
    if (exporting_ && shared_->exportEnded) {
      shared_->exportEnded = false;
      exportEnded = true;
      exportNote_ = std::move(shared_->exportNote);
      exportMessage = std::move(shared_->exportMessage);
    }
  }
  if (replacePending_ && (!blocks.empty() || ended)) {
    replacePending_ = false;
    blocks_.clear();
    starts_.clear();
    rowCount_ = 0;
    update.reset = true;
  }
  for (std::shared_ptr<const Block>& block : blocks) {
    starts_.push_back(rowCount_);
    rowCount_ += block->size();
    update.added += block->size();
    blocks_.push_back(std::move(block));
  }
  if (ended) {
    reading_ = false;
    update.ended = true;
    error_ = update.message;
  }
  if (exportEnded) {
    exporting_ = false;
    if (!exportMessage.empty()) {
      if (!update.message.empty()) update.message += "\n";
      update.message += exportMessage;
    }
  }
  return update;
}

const HistoryHost::Block* HistoryHost::BlockOf(std::size_t row, std::size_t& index) const {
  if (row >= rowCount_) return nullptr;
  // The last block that starts at or before the row.
  const auto after = std::upper_bound(starts_.begin(), starts_.end(), row);
  const auto block = static_cast<std::size_t>(after - starts_.begin()) - 1;
  index = row - starts_[block];
  return blocks_[block].get();
}

std::string HistoryHost::Cell(std::size_t row, HistoryColumn column) const {
  std::size_t index = 0;
  const Block* block = BlockOf(row, index);
  return block == nullptr ? std::string() : std::string(block->Cell(index, column));
}

std::string HistoryHost::Tip(std::size_t row, HistoryColumn column) const {
  std::size_t index = 0;
  const Block* block = BlockOf(row, index);
  return block == nullptr ? std::string() : std::string(block->Whole(index, column));
}

std::string HistoryHost::CopyText(const std::vector<std::size_t>& rows) const {
  std::string text;
  for (const std::size_t row : rows) {
    std::size_t index = 0;
    const Block* block = BlockOf(row, index);
    if (block == nullptr) continue;
    for (int column = 0; column < kHistoryColumnCount; ++column) {
      if (column > 0) text += '\t';
      text += block->Whole(index, static_cast<HistoryColumn>(column));
    }
    text += '\n';
  }
  return text;
}

std::string HistoryHost::StatusText() const {
  std::string text;
  if (!error_.empty())
    text = error_;
  else if (reading_)
    text = "正在读取… " + std::to_string(replacePending_ ? 0 : rowCount_) + " 条";
  else
    text = "共 " + std::to_string(rowCount_) + " 条";
  if (exporting_)
    text += "  正在导出…";
  else if (!exportNote_.empty())
    text += "  " + exportNote_;
  return text;
}

std::string HistoryHost::RefuseExport(const std::string& pathUtf8) const {
  if (std::string refused = ExportRefusal(net::PathFromUtf8(pathUtf8), historyFile_);
      !refused.empty())
    return std::string(kCannotWriteFile) + pathUtf8 + refused;
  return {};
}

std::string HistoryHost::ExportCsv(const std::string& pathUtf8) {
  if (!plan_) return "没有可导出的记录：还没有查询";
  if (historyFile_.empty()) return std::string(kNoHistoryFile);
  if (std::string refused = RefuseExport(pathUtf8); !refused.empty()) return refused;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t id;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->exportCancel) *shared_->exportCancel = true;
    shared_->exportCancel = cancel;
    id = ++shared_->exportId;
    shared_->exportEnded = false;
  }
  try {
    startThread_([shared = shared_, id, plan = *plan_, file = historyFile_,
                  target = net::PathFromUtf8(pathUtf8), pathUtf8, cancel]() mutable {
      Export(std::move(shared), id, std::move(plan), std::move(file), std::move(target),
             std::move(pathUtf8), std::move(cancel));
    });
  } catch (...) {
    return std::string(kWorkerNotStarted);
  }
  exporting_ = true;
  exportNote_.clear();
  return {};
}

HistoryHost::Reupgrade HistoryHost::ReupgradeDevices(const std::vector<std::size_t>& rows) const {
  return Devices(rows, false);
}

HistoryHost::Reupgrade HistoryHost::RestartDevices(const std::vector<std::size_t>& rows) const {
  return Devices(rows, true);
}

HistoryHost::Reupgrade HistoryHost::Devices(const std::vector<std::size_t>& rows,
                                            bool restart) const {
  std::vector<std::size_t> ordered(rows);
  std::sort(ordered.begin(), ordered.end());
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
  Reupgrade reupgrade;
  reupgrade.restart = restart;
  // A restart sends no image.
  if (!restart) reupgrade.imagePath = chosenImage_;
  std::set<std::pair<net::Ipv4Address, std::uint16_t>> seen;
  for (const std::size_t row : ordered) {
    std::size_t index = 0;
    const Block* block = BlockOf(row, index);
    if (block == nullptr) continue;
    const RowKey& key = block->keys[index];
    if (key.target == 0) {
      ++reupgrade.leftOut;
      continue;
    }
    // The newest row of a device comes first: it decides the target, and what a restart makes
    // of the device.
    if (!seen.emplace(key.address, key.port).second) continue;
    const std::optional<history::State> state = block->states[index];
    if (restart && !(state && history::RestartMoves(*state))) {
      ++reupgrade.notRestartable;
      continue;
    }
    reupgrade.devices.push_back({.address = AddressText(key.address),
                                 .port = std::to_string(key.port),
                                 .target = static_cast<std::uint32_t>(key.target - 1),
                                 .user = std::nullopt,
                                 .password = std::nullopt});
  }
  return reupgrade;
}

std::string HistoryHost::LeftOutText(const Reupgrade& chosen) {
  std::string text;
  if (chosen.leftOut > 0)
    text = std::to_string(chosen.leftOut) + " 条记录的设备地址、端口或目标无效，未加入批量升级";
  if (chosen.notRestartable > 0) {
    // The states a restart can move on, in the core's words.
    std::string states;
    for (int at = 0; at <= static_cast<int>(history::State::kNever); ++at) {
      const auto state = static_cast<history::State>(at);
      if (!history::RestartMoves(state)) continue;
      if (!states.empty()) states += "、";
      states += StateWords(state);
    }
    if (!text.empty()) text += "\n";
    text += std::to_string(chosen.notRestartable) + " 台设备无需重启（只重启结果为" + states +
            "的设备），未加入";
  }
  return text;
}

}  // namespace ui
