// Socket's own members that every system shares; closing and waking are the platform's, in
// socket_posix.cpp and socket_windows.cpp.
#include "net/socket.h"

#include <utility>

namespace net {

// The limits move along because they are set on the system's socket itself; `other` is left
// closed, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalidSocket)),
      waits_(std::exchange(other.waits_, {})),
      waker_(std::move(other.waker_)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kInvalidSocket);
    waits_ = std::exchange(other.waits_, {});
    waker_ = std::move(other.waker_);
  }
  return *this;
}

NativeSocket Socket::Forget() noexcept {
  if (waker_ != nullptr) {
    // The lock makes a Wake() already under way finish its shutdown before the caller can close
    // the descriptor.
    std::lock_guard lock(waker_->mutex_);
    waker_->handle_ = kInvalidSocket;
  }
  waker_.reset();
  waits_ = {};
  return std::exchange(handle_, kInvalidSocket);
}

NativeSocket Socket::Release() noexcept { return Forget(); }

std::shared_ptr<SocketWaker> Socket::Waker() {
  // Made on first request; later calls share it, and moves carry it along with the handle.
  if (waker_ == nullptr) {
    waker_ = std::make_shared<SocketWaker>();
    std::lock_guard lock(waker_->mutex_);
    waker_->handle_ = handle_;
  }
  return waker_;
}

}  // namespace net
