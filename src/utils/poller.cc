#include "utils/poller.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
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
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = token;
  if (epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, socket.fd(), &event) != 0) {
    return Status::error(system_error("Failed to watch socket: ", errno));
  }
  return Status::ok();
}

void Poller::forget(const Socket& socket) {
  (void)epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, socket.fd(), nullptr);
}

void Poller::wait(std::chrono::milliseconds timeout, std::vector<uint64_t>* ready) {
  constexpr int MAX_EVENTS = 64;
  epoll_event events[MAX_EVENTS];
  const int wait_ms = timeout.count() < 0           ? -1
                      : timeout.count() > INT32_MAX ? INT32_MAX
                                                    : static_cast<int>(timeout.count());
  const int n = epoll_wait(epoll_.fd(), events, MAX_EVENTS, wait_ms);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == WAKE_TOKEN) {
      uint64_t count;
      (void)!read(wake_event_.fd(), &count, sizeof count);  // rearms the wake
      continue;
    }
    ready->push_back(events[i].data.u64);
  }
}

void Poller::wake() const {
  const uint64_t one = 1;
  (void)!write(wake_event_.fd(), &one, sizeof one);
}

Result<Doorbell> Doorbell::create() {
  Socket event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
  if (!event.valid()) return Error{system_error("Failed to create doorbell: ", errno)};
  return Doorbell(std::move(event));
}

void Doorbell::ring() const {
  const uint64_t one = 1;
  (void)!write(event_.fd(), &one, sizeof one);
}

bool Doorbell::take() const {
  // In semaphore mode a read takes one ring; with none it fails at once.
  uint64_t count;
  return read(event_.fd(), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

InputWait wait_for_input(const Socket& socket, const Doorbell* bell,
                         std::chrono::nanoseconds timeout) {
  pollfd fds[2] = {{socket.fd(), POLLIN | POLLRDHUP, 0}, {-1, POLLIN, 0}};
  if (bell != nullptr) fds[1].fd = bell->event_.fd();
  const auto clamped = std::max(timeout, std::chrono::nanoseconds::zero());
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(clamped).count());
  wait.tv_nsec = static_cast<long>((clamped - std::chrono::seconds(wait.tv_sec)).count());
  // A signal cuts the wait short; the caller sees a time-out and decides
  // from its own clock.
  if (ppoll(fds, 2, &wait, nullptr) <= 0) return InputWait::kTimeout;
  // A socket that failed or closed has something to tell its reader too.
  if (fds[0].revents != 0) return InputWait::kInput;
  if (fds[1].revents != 0) return InputWait::kRung;
  return InputWait::kTimeout;
}

}  // namespace larkspire
