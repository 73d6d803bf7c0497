// POSIX sockets. A connection is made without blocking, waiting in poll() for its limit. Once
// connected, a socket blocks, and each receive or send carries the caller's limit as the
// system's own time limit (SO_RCVTIMEO, SO_SNDTIMEO): the wait happens inside the one call.
// A poll() before every receive was a system call and a high-resolution timer more per reply,
// a large part of what a chunk costs on a fast link. Nothing blocks past its limit either way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "net/socket.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

int Fd(const Socket& socket) { return static_cast<int>(socket.Native()); }

sockaddr_in ToSockaddr(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  std::memcpy(&address.sin_addr.s_addr, endpoint.address.data(), 4);
  return address;
}

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<Duration>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for `events` until the deadline; true when the socket is ready (or has an error,
// which the following call then reports).
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, MillisecondsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 &&
         ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// What an error of connect() or of its completion means to the caller.
IoStatus ConnectFailure(int error) {
  return error == ECONNREFUSED ? IoStatus::kRefused : IoStatus::kFailed;
}

// A peer that went away while we wrote or read: an end of the connection like any other.
bool PeerGone(int error) { return error == EPIPE || error == ECONNRESET; }

bool SetNoDelay(int fd, ConnectOptions options) {
  const int no_delay = options.no_delay ? 1 : 0;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay) == 0;
}

}  // namespace

// Sets the system's limit for blocking receives or sends on `socket`, unless it already is
// `limit`. A positive limit only: to the system, zero means no limit at all.
struct SocketWaits {
  static bool Set(Socket& socket, int option, Duration limit) {
    Duration& applied = option == SO_RCVTIMEO ? socket.waits_.receive : socket.waits_.send;
    if (applied == limit) return true;
    const auto count = std::clamp<Duration::rep>(limit.count(), 1, 1 << 30);
    const timeval value{static_cast<time_t>(count / 1000),
                        static_cast<suseconds_t>(count % 1000 * 1000)};
    if (::setsockopt(Fd(socket), SOL_SOCKET, option, &value, sizeof value) != 0) {
      applied = Duration{-1};
      return false;
    }
    applied = limit;
    return true;
  }
};

void Socket::Close() noexcept {
  // The waker lets go first: a Wake() after this finds no descriptor to shut down.
  const NativeSocket handle = Forget();
  if (handle != kInvalidSocket) ::close(static_cast<int>(handle));
}

void SocketWaker::Wake() noexcept {
  std::lock_guard lock(mutex_);
  woken_ = true;
  // Also wakes a connect in progress: the system drops it and reports it failed.
  if (handle_ != kInvalidSocket) ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

bool StartNetworking() { return true; }

Socket Connect(const Endpoint& to, Duration limit, ConnectOptions options, IoStatus* status) {
  const auto fail = [status](IoStatus why) {
    if (status != nullptr) *status = why;
    return Socket{};
  };
  const auto deadline = Clock::now() + limit;
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.IsOpen() || !SetBlocking(Fd(socket), false) || !SetNoDelay(Fd(socket), options)) {
    return fail(IoStatus::kFailed);
  }
  if (options.watch && !options.watch(socket)) return fail(IoStatus::kFailed);

  const sockaddr_in address = ToSockaddr(to);
  if (::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A connect interrupted by a signal goes on in the background: calling connect() again
    // would only say EALREADY. Either way we wait for it like for one in progress.
    if (errno != EINPROGRESS && errno != EINTR && errno != EALREADY) {
      return fail(ConnectFailure(errno));
    }
    // A wake that came before the connect began had nothing to end yet.
    if (socket.WakeRequested()) return fail(IoStatus::kFailed);
    if (!WaitFor(Fd(socket), POLLOUT, deadline)) return fail(IoStatus::kTimedOut);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return fail(IoStatus::kFailed);
    }
    if (error != 0) return fail(ConnectFailure(error));
  }
  if (socket.WakeRequested() || !SetBlocking(Fd(socket), true)) return fail(IoStatus::kFailed);
  if (status != nullptr) *status = IoStatus::kOk;
  return socket;
}

bool SendAll(Socket& socket, const void* data, std::size_t size, Duration limit) {
  return SendAll(socket, data, size, nullptr, 0, limit);
}

bool SendAll(Socket& socket, const void* first, std::size_t first_size, const void* second,
             std::size_t second_size, Duration limit, IoStatus* status) {
  const auto fail = [status](IoStatus why) {
    if (status != nullptr) *status = why;
    return false;
  };
  iovec pieces[2] = {{const_cast<void*>(first), first_size},
                     {const_cast<void*>(second), second_size}};
  iovec* next = pieces;
  int count = second_size > 0 ? 2 : 1;
  const auto deadline = Clock::now() + limit;
  // The limit as given, the first time: the same for every chunk of an upload, so it is set
  // on the socket only once. What is left of it after a write that did not take everything.
  Duration left = limit;
  while (count > 0) {
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    // MSG_NOSIGNAL: a device that has hung up must give us EPIPE, not kill the process.
    int flags = MSG_NOSIGNAL;
    if (left <= Duration::zero()) {
      flags |= MSG_DONTWAIT;
    } else if (!SocketWaits::Set(socket, SO_SNDTIMEO, left)) {
      return fail(IoStatus::kFailed);
    }
    ssize_t sent = ::sendmsg(Fd(socket), &message, flags);
    const int error = errno;
    if (sent < 0 && error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
      return fail(PeerGone(error) ? IoStatus::kClosed : IoStatus::kFailed);
    }
    while (sent > 0) {
      const auto taken = std::min(static_cast<std::size_t>(sent), next->iov_len);
      next->iov_base = static_cast<char*>(next->iov_base) + taken;
      next->iov_len -= taken;
      sent -= static_cast<ssize_t>(taken);
      if (next->iov_len == 0) {
        ++next;
        --count;
      }
    }
    if (count == 0) break;
    left = std::chrono::ceil<Duration>(deadline - Clock::now());
    if (sent < 0 && error != EINTR) {
      // The system's wait ran out, or the buffer is full where the socket does not block.
      if (left <= Duration::zero() || !WaitFor(Fd(socket), POLLOUT, deadline)) {
        return fail(IoStatus::kTimedOut);
      }
      left = std::chrono::ceil<Duration>(deadline - Clock::now());
    }
  }
  if (status != nullptr) *status = IoStatus::kOk;
  return true;
}

IoResult ReceiveSome(Socket& socket, void* data, std::size_t size, Duration limit, Arrival) {
  const auto deadline = Clock::now() + limit;
  Duration left = limit;  // as given the first time, like SendAll's
  for (;;) {
    int flags = 0;
    if (left <= Duration::zero()) {
      flags = MSG_DONTWAIT;
    } else if (!SocketWaits::Set(socket, SO_RCVTIMEO, left)) {
      return {IoStatus::kFailed, 0};
    }
    const ssize_t received = ::recv(Fd(socket), data, size, flags);
    if (received > 0) return {IoStatus::kOk, static_cast<std::size_t>(received)};
    if (received == 0) return {IoStatus::kClosed, 0};
    const int error = errno;
    if (PeerGone(error)) return {IoStatus::kClosed, 0};
    if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) return {IoStatus::kFailed, 0};
    left = std::chrono::ceil<Duration>(deadline - Clock::now());
    if (error == EINTR) continue;
    // The system's wait ran out, or nothing is there where the socket does not block.
    if (left <= Duration::zero() || !WaitFor(Fd(socket), POLLIN, deadline)) {
      return {IoStatus::kTimedOut, 0};
    }
    left = std::chrono::ceil<Duration>(deadline - Clock::now());
  }
}

bool DataWaiting(Socket& socket) {
  char byte = 0;
  ssize_t peeked;
  do {
    peeked = ::recv(Fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (peeked < 0 && errno == EINTR);
  return peeked > 0;
}

void Shutdown(Socket& socket) noexcept {
  if (socket.IsOpen()) ::shutdown(Fd(socket), SHUT_RDWR);
}

std::optional<Listener> Listen(const Endpoint& at, int backlog) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.IsOpen()) return std::nullopt;
  const int reuse = 1;
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address = ToSockaddr(at);
  if (::bind(Fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(Fd(socket), backlog) != 0 || !SetBlocking(Fd(socket), false)) {
    return std::nullopt;
  }
  socklen_t length = sizeof address;
  if (::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return Listener{std::move(socket), ntohs(address.sin_port)};
}

Socket Accept(Listener& listener, Duration limit, ConnectOptions options) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    Socket socket(::accept4(Fd(listener.socket), nullptr, nullptr, SOCK_CLOEXEC));
    if (socket.IsOpen()) {
      // Linux does not pass the listener's non-blocking mode on to the connection; other
      // systems do.
      if (!SetBlocking(Fd(socket), true) || !SetNoDelay(Fd(socket), options)) return {};
      return socket;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {};
    if (!WaitFor(Fd(listener.socket), POLLIN, deadline)) return {};
  }
}

int OpenDescriptorCount() {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  // The directory iterator holds one descriptor of its own while it counts.
  return error ? -1 : count - 1;
}

}  // namespace net
