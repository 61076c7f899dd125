#include "main/server.h"

#include <chrono>
#include <thread>

#include "utils/process_state.h"
#include "web/admission.h"

namespace larkspire {
namespace {

// How long an idle worker waits on the queue before it looks at SHUTDOWN.
constexpr std::chrono::milliseconds WORKER_WAIT{100};
// How long a worker waits for the next request on the kept-alive
// connection it has just answered before handing it to the idle watcher.
// Long enough for a client on a loaded machine to send its next request;
// short beside a worker's wait on the queue, so stopping is never delayed
// by it, and lingering gives way whenever another connection needs the
// worker.
constexpr std::chrono::milliseconds KEEP_ALIVE_LINGER{50};
// Pause after an accept failed for lack of descriptors or memory, so the
// loop does not spin while the condition lasts.
constexpr std::chrono::milliseconds EXHAUSTED_ACCEPT_PAUSE{10};

}  // namespace

void accept_loop(const Listener& listener, IdleWatcher& watcher, const SharedSettings& settings) {
  for (;;) {
    PeerAddress peer;
    int error = 0;
    Result<Socket> accepted = listener.accept(&peer, &error);
    if (!accepted.is_ok()) {
      if (SHUTDOWN.load()) return;
      if (is_resource_exhausted(error)) std::this_thread::sleep_for(EXHAUSTED_ACCEPT_PAUSE);
      continue;
    }
    if (SHUTDOWN.load()) return;  // the new socket closes on the way out
    const uint64_t limit =
        settings.read([](const Settings& s) { return s.max_active_connections; });
    if (!try_admit_connection(limit)) continue;  // closed here, unanswered
    Socket socket = std::move(accepted).value();
    if (!watcher.admit(socket)) release_connection();  // stopping: closed here
  }
}

void worker_loop(WorkerQueue& connections, const ConnectionContext& context,
                 IdleWatcher& watcher) {
  for (;;) {
    std::unique_ptr<Connection> connection;
    if (SHUTDOWN.load()) {
      if (connections.try_take(&connection) != RecvStatus::kItem) return;
    } else {
      const RecvStatus status = connections.take(WORKER_WAIT, &connection);
      if (status == RecvStatus::kTimeout) continue;
      if (status == RecvStatus::kClosed) return;
    }
    std::unique_ptr<Connection> idle = serve_connection(std::move(connection), context);
    while (idle && !SHUTDOWN.load() && connections.linger(*idle, KEEP_ALIVE_LINGER)) {
      idle = serve_connection(std::move(idle), context);
    }
    if (idle) watcher.park(std::move(idle));
  }
}

}  // namespace larkspire
