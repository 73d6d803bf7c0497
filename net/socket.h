// The one place that knows about sockets. Everything above it works with these types and
// results; the platform's own calls and error codes stay inside the implementation file.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace net {

using Duration = std::chrono::milliseconds;

// Wide enough for both a POSIX descriptor and a Windows SOCKET.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kInvalidSocket = -1;

class Socket;

// Another thread's way to a socket that it does not own: it can wake whatever waits on the
// socket, and nothing else. Shared between the socket and whoever may stop it, so that it
// stays valid however the socket moves; once the socket is closed it does nothing, and so
// never touches a descriptor that the system may have handed out again.
class SocketWaker {
 public:
  // Shuts the socket down both ways: a receive, a send or a connect in progress ends. Any
  // thread, any number of times.
  void Wake() noexcept;
  bool Woken() const noexcept { return woken_.load(); }

 private:
  friend class Socket;
  std::mutex mutex_;
  NativeSocket handle_ = kInvalidSocket;  // under `mutex_`; invalid once the socket is closed
  std::atomic<bool> woken_{false};
};

// Owns one socket and closes it when it goes out of scope.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket handle) noexcept : handle_(handle) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  bool IsOpen() const { return handle_ != kInvalidSocket; }
  NativeSocket Native() const { return handle_; }
  NativeSocket Release() noexcept;
  void Close() noexcept;

  // The handle for another thread (above). Only on the thread that owns the socket; the same
  // one for as long as the socket lives.
  std::shared_ptr<SocketWaker> Waker();
  // True once another thread has woken the socket through its Waker().
  bool WakeRequested() const { return waker_ != nullptr && waker_->Woken(); }

 private:
  // Where the system's blocking calls carry time limits of their own: the limits last handed
  // to it, so that calls with the same limit (every chunk of an upload) set them only once.
  // Negative: not set yet.
  struct Waits {
    Duration receive{-1};
    Duration send{-1};
  };
  friend struct SocketWaits;  // the implementation's access to them

  // Lets go of the handle without closing it, and tells the waker that it is gone.
  NativeSocket Forget() noexcept;

  NativeSocket handle_ = kInvalidSocket;
  Waits waits_;
  std::shared_ptr<SocketWaker> waker_;
};

using Ipv4Address = std::array<std::uint8_t, 4>;

struct Endpoint {
  Ipv4Address address{127, 0, 0, 1};
  std::uint16_t port = 0;
};

inline constexpr Ipv4Address kLoopback{127, 0, 0, 1};

// Strict dotted-quad: four decimal parts 0..255, nothing else. Rejects what inet_addr would
// quietly turn into some other address ("1.2.3", "0x7f.1", "", "255.255.255.255" stays valid).
std::optional<Ipv4Address> ParseIpv4(std::string_view text);
// Plain decimal 0..65535, no sign, no spaces; leading zeros are allowed and count for nothing.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// Starts the platform's socket library where it has one. Call once before any other call.
bool StartNetworking();

struct ConnectOptions {
  // Our messages go out as a header write followed by a payload write. With Nagle's algorithm
  // the payload waits for the peer's delayed acknowledgement of the header, about 40 ms per
  // message on Linux, so it is off unless a caller asks for it (the benchmark does, to compare).
  bool no_delay = true;
  // Connect only: called with the new socket before the connection is tried, so that another
  // thread can be handed its Waker() and end the connect at once. Returning false ends the
  // connect before it starts.
  std::function<bool(Socket&)> watch;
};

enum class IoStatus {
  kOk,
  kClosed,  // the peer closed its side, in order or with a reset
  kTimedOut,
  kFailed,   // any other error of the system's
  kRefused,  // Connect only: nothing accepts connections at that address and port
};

// Connects with a time limit. Returns a closed Socket on any failure; `status`, when given,
// says why (kRefused, kTimedOut or kFailed, which includes a connect ended by a wake), or kOk.
Socket Connect(const Endpoint& to, Duration limit, ConnectOptions options = {},
               IoStatus* status = nullptr);

struct IoResult {
  IoStatus status = IoStatus::kFailed;
  std::size_t bytes = 0;
};

// Hands all `size` bytes to the socket before `limit` runs out. A peer that has gone away
// makes this return false; it never raises a signal.
bool SendAll(Socket& socket, const void* data, std::size_t size, Duration limit);

// The same for two pieces that belong together (a header and its payload): one gather write,
// so that they leave in one system call and, where they fit, one segment. The bytes on the
// wire are those of two SendAll calls in a row. `status`, when given, says why it failed
// (kClosed, kTimedOut or kFailed), or kOk.
bool SendAll(Socket& socket, const void* first, std::size_t first_size, const void* second,
             std::size_t second_size, Duration limit, IoStatus* status = nullptr);

// Whether the reply may already be there, which decides the order of the calls a receive
// makes where waiting is a call of its own. Where the receive itself waits, it is one call
// either way and this changes nothing.
enum class Arrival {
  kMayBeThere,  // try at once and wait only when nothing is there yet
  kLater,       // a reply to what we have just sent: wait first, then take it in one call
};

// One receive of at most `size` bytes, waiting at most `limit` for data to arrive.
// kOk with bytes > 0, kClosed when the peer closed its side, kTimedOut, or kFailed.
IoResult ReceiveSome(Socket& socket, void* data, std::size_t size, Duration limit,
                     Arrival arrival = Arrival::kMayBeThere);

// True when bytes from the peer are waiting to be read; never waits and consumes nothing.
bool DataWaiting(Socket& socket);

// Both directions: wakes a thread waiting on the socket and tells the peer we are done.
void Shutdown(Socket& socket) noexcept;

// A listening socket, for the device simulator.
struct Listener {
  Socket socket;
  std::uint16_t port = 0;  // the port actually bound, also when 0 was asked for
};

std::optional<Listener> Listen(const Endpoint& at, int backlog = 16);

// Waits at most `limit` for a connection; a closed Socket when none came or on failure.
Socket Accept(Listener& listener, Duration limit, ConnectOptions options = {});

// Number of descriptors this process has open, or -1 where that cannot be told. Tests use it
// to prove that a run leaks none.
int OpenDescriptorCount();

}  // namespace net
