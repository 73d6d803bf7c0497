/*
 * Builds history records in memory and stores them through history::Store. Attempt() fills the
 * fields that tests rarely vary, FourAttempts() makes a fixed list from it, oldest first, and
 * WriteHistory() adds such a list to a file in the order given.
 */
#include "tests/support/sample_history.h"

#include <memory>
#include <utility>

namespace testing_support {

history::Record Attempt(std::string started, std::string address, int port, std::string target,
                        std::string image, std::string sha256, std::string outcome) {
  history::Record record;
  // Copied here and moved on the next line; the other way round, started would be left empty.
  record.started = started;
  record.ended = std::move(started);
  record.frontend = "cli";
  record.version = "1.2.0";
  record.address = std::move(address);
  record.port = port;
  record.target = std::move(target);
  record.image = std::move(image);
  record.size = 1000;
  record.sha256 = std::move(sha256);
  record.outcome = std::move(outcome);
  record.attempts = 1;
  return record;
}

std::vector<history::Record> FourAttempts() {
  std::vector<history::Record> records = {
      Attempt("2026-01-04T15:30:00.000Z", "127.0.0.1", 6258, "ipc", "fw-a.bin", kShaA, "upgraded"),
      Attempt("2026-01-04T16:10:00.000Z", "127.0.0.2", 6258, "ipc", "fw-a.bin", kShaA, "failed"),
      Attempt("2026-01-05T09:14:03.120Z", "127.0.0.2", 6258, "ipc", "fw-b.bin", kShaB, "upgraded"),
      Attempt("2026-01-05T10:00:00.000Z", "127.0.0.3", 7000, "dsp", "fw-b.bin", kShaB,
              "interrupted"),
  };
  records[1].message = "登录失败";
  // Printed raw, this escape sequence would clear a terminal.
  records[1].detail = "127.0.0.2:6258: refused\x1b[2J";
  return records;
}

std::string WriteHistory(const std::filesystem::path& file,
                         const std::vector<history::Record>& records) {
  std::string error;
  const std::unique_ptr<history::Store> store = history::Store::Open(file, error);
  if (store == nullptr) return error;
  for (const history::Record& record : records) {
    // Stops at the first record refused; the ones after it are not tried.
    if (!store->Add(record, error)) return error;
  }
  return "";
}

}  // namespace testing_support
