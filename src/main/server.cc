#include "main/server.h"

#include <chrono>
#include <thread>

#include "utils/process_state.h"
#include "web/admission.h"

namespace larkspire {
namespace {

// How long a free worker waits for a connection before it looks at
// SHUTDOWN.
constexpr std::chrono::milliseconds WORKER_WAIT{100};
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

void worker_loop(IdleWatcher& connections, const ConnectionContext& context) {
  for (;;) {
    std::unique_ptr<Connection> connection;
    const RecvStatus status = SHUTDOWN.load() ? connections.try_take(&connection)
                                              : connections.take(WORKER_WAIT, &connection);
    if (status == RecvStatus::kClosed) return;
    if (status == RecvStatus::kTimeout) {
      if (SHUTDOWN.load()) return;  // nothing left to serve
      continue;
    }
    std::unique_ptr<Connection> idle = serve_connection(std::move(connection), context);
    if (idle) connections.park(std::move(idle));
  }
}

}  // namespace larkspire
