// A whole upgrade run (login, request, size, upload, start, progress, restart) against a
// device on 127.0.0.1 whose every answer comes from the fuzzer's input, through the real
// protocol client and socket layer.
//
// Input: one byte of flags (bit 0: answer the restart question with OK), then segments of a
// 2-byte little-endian head and its bytes. The head's low 15 bits are the segment's length;
// its top bit sends the next segment at once too (progress reports come unasked). The device
// answers each message of the tool with the next segment, and hangs up when none is left.
//
// Checked: the run ends with exactly one RunFailed or RunEnded and raises nothing after it,
// percentages stay within 0..100 and the upload's never goes back, no descriptor outlives
// the run.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "protocol/upgrade_protocol.h"
#include "upgrade/upgrade_run.h"

namespace {

using namespace std::chrono_literals;

void Check(bool condition) {
  if (!condition) std::abort();
}

class Replies {
 public:
  Replies(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // The next segment, and whether the one after it follows at once; false when none is left.
  bool Next(std::vector<std::uint8_t>& segment, bool& chained) {
    std::lock_guard lock(mutex_);
    if (size_ - at_ < 2) return false;
    const unsigned head = data_[at_] | (data_[at_ + 1] << 8);
    at_ += 2;
    const std::size_t length = std::min<std::size_t>(head & 0x7FFF, size_ - at_);
    segment.assign(data_ + at_, data_ + at_ + length);
    at_ += length;
    chained = (head & 0x8000) != 0;
    return true;
  }

 private:
  std::mutex mutex_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

bool ReadExact(net::Socket& socket, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const net::IoResult result = net::ReceiveSome(socket, data, size, 2s);
    if (result.status != net::IoStatus::kOk) return false;
    data += result.bytes;
    size -= result.bytes;
  }
  return true;
}

void Serve(net::Socket socket, Replies& replies) {
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> segment;
  for (;;) {
    protocol::HeaderBytes head{};
    if (!ReadExact(socket, head.data(), head.size())) return;
    const protocol::MsgHeader header = protocol::DecodeHeader(head);
    // Our own client never sends more than a chunk; anything else is a fault of its own.
    Check(header.Length >= 0 && header.Length <= protocol::UPGRADE_CHUNK_SIZE);
    payload.resize(static_cast<std::size_t>(header.Length));
    if (!ReadExact(socket, payload.data(), payload.size())) return;
    bool chained = true;
    while (chained) {
      if (!replies.Next(segment, chained)) return;  // hangs up
      if (!net::SendAll(socket, segment.data(), segment.size(), 2s)) return;
    }
  }
}

class Events : public upgrade::UpgradeEvents {
 public:
  explicit Events(bool restart) : restart_(restart) {}
  void UploadProgress(int percent) override {
    Check(!ended && percent >= 0 && percent <= 100 && percent >= upload_);
    upload_ = percent;
  }
  void UpgradeProgress(int percent) override { Check(!ended && percent >= 0 && percent <= 100); }
  void RunFailed(const upgrade::RunFailure& failure) override {
    Check(!ended && !failure.message.empty());
    ended = true;
  }
  bool AskRestart() override {
    Check(!ended);
    return restart_;
  }
  void RunEnded() override {
    Check(!ended);
    ended = true;
  }
  bool ended = false;

 private:
  bool restart_;
  int upload_ = 0;
};

const std::filesystem::path& Image() {
  static const std::filesystem::path path = [] {
    const auto file = std::filesystem::temp_directory_path() /
                      ("remote-upgrade-fuzz-" + std::to_string(::getpid()) + ".bin");
    std::ofstream out(file, std::ios::binary);
    const std::vector<char> bytes(2 * protocol::UPGRADE_CHUNK_SIZE + 100, 'x');
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::filesystem::path& image = Image();
  static std::atomic_flag cleanup_registered = ATOMIC_FLAG_INIT;
  if (!cleanup_registered.test_and_set()) {
    std::atexit([] { std::filesystem::remove(Image()); });
  }
  const int descriptors = net::OpenDescriptorCount();
  {
    auto listener = net::Listen({net::kLoopback, 0});
    Check(listener.has_value());
    Replies replies(data + 1, size - 1);
    std::atomic<bool> done{false};
    std::list<std::thread> peers;
    std::thread acceptor([&] {
      while (!done) {
        net::Socket socket = net::Accept(*listener, 5ms);
        if (socket.IsOpen()) {
          peers.emplace_back(
              [&replies, s = std::move(socket)]() mutable { Serve(std::move(s), replies); });
        }
      }
    });
    // Short limits: a device that says nothing must not cost the fuzzer seconds.
    const protocol::ClientLimits limits{500ms, 40ms, 40ms};
    Events events((data[0] & 1) != 0);
    upgrade::UpgradeThreadProc({image, "127.0.0.1", std::to_string(listener->port), "admin",
                                "tovel", protocol::TARGET_IPC},
                               events, limits);
    Check(events.ended);
    done = true;
    acceptor.join();
    for (std::thread& peer : peers) peer.join();
  }
  Check(net::OpenDescriptorCount() == descriptors);
  return 0;
}
