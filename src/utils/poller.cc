#include "utils/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace larkspire {
namespace {

std::string system_error(const char* prefix, int error) {
  return std::string(prefix) + std::strerror(error);
}

}  // namespace

Result<Poller> Poller::create() {
  Socket epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return Error{system_error("Failed to create poller: ", errno)};
  Socket wake_event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_event.valid()) return Error{system_error("Failed to create poller: ", errno)};
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = WAKE_TOKEN;
  if (epoll_ctl(epoll.fd(), EPOLL_CTL_ADD, wake_event.fd(), &event) != 0) {
    return Error{system_error("Failed to create poller: ", errno)};
  }
  return Poller(std::move(epoll), std::move(wake_event));
}

Status Poller::watch(const Socket& socket, uint64_t token) {
  epoll_event event{};
  // A peer that closes or resets is reported too: serving it finds out.
  // One-shot: of several threads waiting, exactly one hears of the socket.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = token;
  // A socket reported before stays registered, silenced: re-arming it is
  // one call, the usual case for a kept-alive connection.
  if (epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, socket.fd(), &event) == 0) return Status::ok();
  if (errno == ENOENT && epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, socket.fd(), &event) == 0) {
    return Status::ok();
  }
  return Status::error(system_error("Failed to watch socket: ", errno));
}

void Poller::forget(const Socket& socket) {
  (void)epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, socket.fd(), nullptr);
}

std::optional<uint64_t> Poller::wait_one(std::chrono::milliseconds timeout) {
  const int wait_ms = timeout.count() < 0           ? -1
                      : timeout.count() > INT32_MAX ? INT32_MAX
                                                    : static_cast<int>(timeout.count());
  epoll_event event{};
  if (epoll_wait(epoll_.fd(), &event, 1, wait_ms) != 1) return std::nullopt;
  const uint64_t token = event.data.u64;
  if (token == WAKE_TOKEN) {
    uint64_t count;
    (void)!read(wake_event_.fd(), &count, sizeof count);  // rearms the wake
    return std::nullopt;
  }
  return token;
}

void Poller::wake() const {
  const uint64_t one = 1;
  (void)!write(wake_event_.fd(), &one, sizeof one);
}

}  // namespace larkspire
