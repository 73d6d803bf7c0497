// Windows Sockets 2. Sockets are non-blocking from creation on, so that every wait goes
// through select() with a deadline and nothing can block past its limit. Windows error codes
// are read here and end here: callers see only our IoStatus and bool results.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "net/socket.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

static_assert(sizeof(SOCKET) <= sizeof(NativeSocket));

SOCKET Handle(const Socket& socket) { return static_cast<SOCKET>(socket.Native()); }

// INVALID_SOCKET is ~0, which this cast turns into kInvalidSocket (-1).
Socket Adopt(SOCKET handle) { return Socket(static_cast<NativeSocket>(handle)); }

sockaddr_in ToSockaddr(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  std::memcpy(&address.sin_addr.s_addr, endpoint.address.data(), 4);
  return address;
}

timeval TimeLeft(Clock::time_point deadline) {
  const auto left = std::clamp<long long>(
      std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count(), 0,
      1'000'000LL << 20);
  return {static_cast<long>(left / 1'000'000), static_cast<long>(left % 1'000'000)};
}

enum class Wait { kRead, kWrite };
enum class Waited { kReady, kTimeUp, kFailed };

// Waits until the socket is ready (or has an error, which the following call then reports) or
// `until` has come. select() rather than WSAPoll: before Windows 10 2004, WSAPoll does not
// report a refused connect at all, and a technician would wait out the whole limit. A connect
// that failed shows up in the exception set, hence that set for writes too.
Waited WaitFor(SOCKET handle, Wait wait, Clock::time_point until) {
  for (;;) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(handle, &ready);
    FD_SET(handle, &failed);
    timeval limit = TimeLeft(until);
    // The first argument is ignored on Windows.
    const int count = ::select(0, wait == Wait::kRead ? &ready : nullptr,
                               wait == Wait::kWrite ? &ready : nullptr, &failed, &limit);
    if (count > 0) return Waited::kReady;
    if (count == 0) return Waited::kTimeUp;
    if (::WSAGetLastError() != WSAEINTR) return Waited::kFailed;
  }
}

// Shutdown() from another thread does not wake a select() that is already waiting (Wine
// shows it; Windows does not promise it), so reads and writes wait in slices of this length
// and try again, and the retried call then reports the shutdown. Not shorter: Wine 8's server
// can crash (an assertion in its socket polling) when a poll times out just as its socket
// becomes ready, and every extra timeout is another chance of that.
constexpr std::chrono::milliseconds kShutdownCheck{1000};

// A watched connect (one that another thread may wake) waits in slices this short: shutdown()
// does not end a connect in progress on Windows, so the wake is seen between two slices. A
// connect mostly completes well within the first one.
constexpr std::chrono::milliseconds kConnectWakeCheck{50};

// One slice of a transfer's wait; kTimeUp only once the whole deadline has passed. A slice
// that ran out also gives kReady: the caller tries its call again either way.
Waited WaitSlice(SOCKET handle, Wait wait, Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return Waited::kTimeUp;
  const Waited waited = WaitFor(handle, wait, std::min(deadline, now + kShutdownCheck));
  return waited == Waited::kFailed ? waited : Waited::kReady;
}

// A wait's end as a transfer's status: kOk when the caller is to try its call (again).
IoStatus AfterWait(Waited waited) {
  switch (waited) {
    case Waited::kReady:
      return IoStatus::kOk;
    case Waited::kTimeUp:
      return IoStatus::kTimedOut;
    case Waited::kFailed:
      break;
  }
  return IoStatus::kFailed;
}

bool SetNonBlocking(SOCKET handle) {
  u_long on = 1;
  return ::ioctlsocket(handle, FIONBIO, &on) == 0;
}

// The counterpart of SOCK_CLOEXEC: a program the tool starts must not keep our connections
// open after we close them.
bool DoNotInherit(SOCKET handle) {
  return ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0) != 0;
}

bool SetOptions(SOCKET handle, ConnectOptions options) {
  if (!SetNonBlocking(handle)) return false;
  const BOOL no_delay = options.no_delay ? TRUE : FALSE;
  return ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
                      sizeof no_delay) == 0;
}

Socket NewStreamSocket() {
  Socket socket = Adopt(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (socket.IsOpen() && !DoNotInherit(Handle(socket))) return {};
  return socket;
}

bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

// A peer that went away while we wrote or read: an end of the connection like any other.
bool PeerGone(int error) { return error == WSAECONNRESET || error == WSAECONNABORTED; }

IoStatus ConnectFailure(int error) {
  return error == WSAECONNREFUSED ? IoStatus::kRefused : IoStatus::kFailed;
}

// send() and recv() take an int count.
int Chunk(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

void Socket::Close() noexcept {
  // The waker lets go first: a Wake() after this finds no socket to shut down.
  const NativeSocket handle = Forget();
  if (handle != kInvalidSocket) ::closesocket(static_cast<SOCKET>(handle));
}

void SocketWaker::Wake() noexcept {
  std::lock_guard lock(mutex_);
  woken_ = true;
  // A connect in progress is not ended by this: Connect() looks at Woken() between slices.
  if (handle_ != kInvalidSocket) ::shutdown(static_cast<SOCKET>(handle_), SD_BOTH);
}

bool StartNetworking() {
  // Only the result matters: any 2.x that Windows grants serves our plain TCP calls. Never
  // cleaned up; it ends with the process.
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

Socket Connect(const Endpoint& to, Duration limit, ConnectOptions options, IoStatus* status) {
  const auto fail = [status](IoStatus why) {
    if (status != nullptr) *status = why;
    return Socket{};
  };
  const auto deadline = Clock::now() + limit;
  Socket socket = NewStreamSocket();
  if (!socket.IsOpen() || !SetOptions(Handle(socket), options)) return fail(IoStatus::kFailed);
  if (options.watch && !options.watch(socket)) return fail(IoStatus::kFailed);

  const sockaddr_in address = ToSockaddr(to);
  if (::connect(Handle(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A non-blocking connect in progress is WSAEWOULDBLOCK here, where POSIX says EINPROGRESS;
    // one interrupted or already under way goes on in the background all the same.
    const int started = ::WSAGetLastError();
    if (!WouldBlock(started) && started != WSAEINTR && started != WSAEALREADY) {
      return fail(ConnectFailure(started));
    }
    for (;;) {
      if (socket.WakeRequested()) return fail(IoStatus::kFailed);
      const auto now = Clock::now();
      if (now >= deadline) return fail(IoStatus::kTimedOut);
      const Waited waited =
          WaitFor(Handle(socket), Wait::kWrite,
                  options.watch ? std::min(deadline, now + kConnectWakeCheck) : deadline);
      if (waited == Waited::kFailed) return fail(IoStatus::kFailed);
      if (waited == Waited::kReady) break;
    }
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(Handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &length) != 0) {
      return fail(IoStatus::kFailed);
    }
    if (error != 0) return fail(ConnectFailure(error));
  }
  if (socket.WakeRequested()) return fail(IoStatus::kFailed);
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
  // WSABUF counts are ULONG; our pieces are at most a header and a 32 KiB chunk, but a
  // larger one goes out in parts of what a ULONG holds.
  struct Piece {
    const char* bytes;
    std::size_t left;
  };
  Piece pieces[2] = {{static_cast<const char*>(first), first_size},
                     {static_cast<const char*>(second), second_size}};
  std::optional<Clock::time_point> deadline;  // taken only when a write has to wait
  for (;;) {
    WSABUF buffers[2];
    DWORD count = 0;
    for (const Piece& piece : pieces) {
      if (piece.left == 0) continue;
      buffers[count].buf = const_cast<char*>(piece.bytes);
      buffers[count].len = static_cast<ULONG>(std::min<std::size_t>(piece.left, ULONG_MAX / 2));
      ++count;
    }
    if (count == 0) {
      if (status != nullptr) *status = IoStatus::kOk;
      return true;
    }
    // Windows has no SIGPIPE: a peer that hung up gives WSAECONNRESET or WSAECONNABORTED.
    DWORD sent = 0;
    if (::WSASend(Handle(socket), buffers, count, &sent, 0, nullptr, nullptr) == 0) {
      for (Piece& piece : pieces) {
        const auto taken = std::min<std::size_t>(sent, piece.left);
        piece.bytes += taken;
        piece.left -= taken;
        sent -= static_cast<DWORD>(taken);
      }
      continue;
    }
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (!WouldBlock(error)) return fail(PeerGone(error) ? IoStatus::kClosed : IoStatus::kFailed);
    if (!deadline) deadline = Clock::now() + limit;
    const IoStatus waited = AfterWait(WaitSlice(Handle(socket), Wait::kWrite, *deadline));
    if (waited != IoStatus::kOk) return fail(waited);
  }
}

IoResult ReceiveSome(Socket& socket, void* data, std::size_t size, Duration limit,
                     Arrival arrival) {
  const auto deadline = Clock::now() + limit;
  // A reply to what we have just sent is not there yet: wait before the first receive.
  if (arrival == Arrival::kLater) {
    switch (WaitSlice(Handle(socket), Wait::kRead, deadline)) {
      case Waited::kReady:
        break;
      case Waited::kTimeUp:
        return {IoStatus::kTimedOut, 0};
      case Waited::kFailed:
        return {IoStatus::kFailed, 0};
    }
  }
  for (;;) {
    const int received = ::recv(Handle(socket), static_cast<char*>(data), Chunk(size), 0);
    if (received > 0) return {IoStatus::kOk, static_cast<std::size_t>(received)};
    if (received == 0) return {IoStatus::kClosed, 0};
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    // After our own Shutdown() POSIX reads an end of stream; Windows reports an error instead.
    if (error == WSAESHUTDOWN || PeerGone(error)) return {IoStatus::kClosed, 0};
    if (!WouldBlock(error)) return {IoStatus::kFailed, 0};
    switch (WaitSlice(Handle(socket), Wait::kRead, deadline)) {
      case Waited::kReady:
        continue;
      case Waited::kTimeUp:
        return {IoStatus::kTimedOut, 0};
      case Waited::kFailed:
        return {IoStatus::kFailed, 0};
    }
  }
}

bool DataWaiting(Socket& socket) {
  // The socket is non-blocking, so a peek never waits.
  char byte = 0;
  return ::recv(Handle(socket), &byte, 1, MSG_PEEK) > 0;
}

void Shutdown(Socket& socket) noexcept {
  if (socket.IsOpen()) ::shutdown(Handle(socket), SD_BOTH);
}

std::optional<Listener> Listen(const Endpoint& at, int backlog) {
  Socket socket = NewStreamSocket();
  if (!socket.IsOpen()) return std::nullopt;
  // No SO_REUSEADDR, unlike POSIX: on Windows it would let a second program bind the same port
  // and take connections meant for us, while a port whose old connections linger in TIME_WAIT
  // can be bound again without it.
  sockaddr_in address = ToSockaddr(at);
  if (::bind(Handle(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(Handle(socket), backlog) != 0 || !SetNonBlocking(Handle(socket))) {
    return std::nullopt;
  }
  int length = sizeof address;
  if (::getsockname(Handle(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return Listener{std::move(socket), ntohs(address.sin_port)};
}

Socket Accept(Listener& listener, Duration limit, ConnectOptions options) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    Socket socket = Adopt(::accept(Handle(listener.socket), nullptr, nullptr));
    if (socket.IsOpen()) {
      if (!DoNotInherit(Handle(socket)) || !SetOptions(Handle(socket), options)) return {};
      return socket;
    }
    const int error = ::WSAGetLastError();
    // A connection that was reset before we took it is not the listener's failure.
    if (error == WSAEINTR || error == WSAECONNRESET) continue;
    if (!WouldBlock(error)) return {};
    if (WaitFor(Handle(listener.socket), Wait::kRead, deadline) != Waited::kReady) return {};
  }
}

int OpenDescriptorCount() {
  // What POSIX calls descriptors: handles of files, sockets, pipes and consoles. Threads,
  // events and other kernel objects are left out, because finished std::threads not yet
  // joined and Windows' own helpers come and go with them. GetProcessHandleCount would count
  // those too, and Wine answers it with 0. Handle values are multiples of 4 and Windows hands
  // out the lowest free one, so the table is dense from the bottom: a long run of free values
  // means the end.
  constexpr int kFreeRunAtEnd = 1024;
  int count = 0;
  int free_run = 0;
  for (std::uintptr_t value = 4; free_run < kFreeRunAtEnd; value += 4) {
    const auto handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!::GetHandleInformation(handle, &flags)) {
      ++free_run;
      continue;
    }
    free_run = 0;
    ::SetLastError(NO_ERROR);
    // FILE_TYPE_UNKNOWN with an error means the handle is no file at all.
    if (::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR) ++count;
  }
  return count;
}

}  // namespace net
