// Unbounded first-in first-out channel between threads.
//
// A channel is created as one Sender and one Receiver. Senders may be copied;
// the channel closes when the last Sender is destroyed (or close() is called
// on a sender), after which receivers drain what is queued and then see
// Closed. Sending never blocks; sending on a channel whose receivers are all
// gone still succeeds and the item is dropped with the channel.
//
// Receivers may also be copied and shared by several threads; each item goes
// to exactly one of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace larkspire {

enum class RecvStatus { kItem, kTimeout, kClosed };

namespace channel_detail {

template <typename T>
struct State {
  std::mutex mu;  // guards items, closed
  std::condition_variable ready;
  std::deque<T> items;
  bool closed = false;

  void close() {
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
    }
    ready.notify_all();
  }
};

// Held by every Sender copy; its destruction closes the channel.
template <typename T>
struct SenderToken {
  std::shared_ptr<State<T>> state;
  ~SenderToken() { state->close(); }
};

}  // namespace channel_detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <typename T>
class Sender {
 public:
  Sender() = default;

  // Returns false only when this sender is empty or the channel was closed.
  bool send(T item) const {
    if (!post(std::move(item))) return false;
    token_->state->ready.notify_one();
    return true;
  }

  // Like send(), but wakes no waiting receiver: for a receiver that looks
  // at the queue on its own schedule (a timed recv_for or recv_all_for),
  // which then finds the item when its wait ends. Spares the sender the wake-up of another
  // thread on every item. Closing still wakes every receiver.
  bool post(T item) const {
    if (!token_) return false;
    auto& st = *token_->state;
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.closed) return false;
    st.items.push_back(std::move(item));
    return true;
  }

  // Closes the channel for every sender at once.
  void close() const {
    if (token_) token_->state->close();
  }
  // Drops this copy; the channel closes when no copy is left.
  void reset() { token_.reset(); }
  explicit operator bool() const { return token_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<channel_detail::SenderToken<T>> token)
      : token_(std::move(token)) {}

  std::shared_ptr<channel_detail::SenderToken<T>> token_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;

  // Blocks until an item arrives or the channel is closed and empty.
  std::optional<T> recv() const {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->closed; });
    return pop_locked();
  }

  // Waits at most `timeout`; `out` receives the item on kItem.
  template <typename Rep, typename Period>
  RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, T* out) const {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (!state_->ready.wait_for(lock, timeout,
                                [&] { return !state_->items.empty() || state_->closed; })) {
      return RecvStatus::kTimeout;
    }
    if (state_->items.empty()) return RecvStatus::kClosed;
    *out = std::move(state_->items.front());
    state_->items.pop_front();
    return RecvStatus::kItem;
  }

  // Waits at most `timeout` for the queue to hold something, then moves
  // everything it holds to the end of `out` (kItem). For a receiver that
  // takes items in batches, one lock for all of them.
  template <typename Rep, typename Period>
  RecvStatus recv_all_for(std::chrono::duration<Rep, Period> timeout, std::vector<T>* out) const {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (!state_->ready.wait_for(lock, timeout,
                                [&] { return !state_->items.empty() || state_->closed; })) {
      return RecvStatus::kTimeout;
    }
    if (state_->items.empty()) return RecvStatus::kClosed;
    for (T& item : state_->items) out->push_back(std::move(item));
    state_->items.clear();
    return RecvStatus::kItem;
  }

  // Never waits.
  RecvStatus try_recv(T* out) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->items.empty()) return state_->closed ? RecvStatus::kClosed : RecvStatus::kTimeout;
    *out = std::move(state_->items.front());
    state_->items.pop_front();
    return RecvStatus::kItem;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  // REQUIRES: state_->mu held
  std::optional<T> pop_locked() const {
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  auto token = std::make_shared<channel_detail::SenderToken<T>>();
  token->state = state;
  return {Sender<T>(std::move(token)), Receiver<T>(std::move(state))};
}

}  // namespace larkspire
