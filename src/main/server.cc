#include "main/server.h"

#include <chrono>
#include <thread>

#include "web/admission.h"
#include "utils/process_state.h"

namespace larkspire {
namespace {

// How long an idle worker waits on the queue before it looks at SHUTDOWN.
constexpr std::chrono::milliseconds WORKER_WAIT{100};
// Pause after an accept failed for lack of descriptors or memory, so the
// loop does not spin while the condition lasts.
constexpr std::chrono::milliseconds EXHAUSTED_ACCEPT_PAUSE{10};

}  // namespace

void accept_loop(const Listener& listener, const Sender<Socket>& connections,
                 const SharedSettings& settings) {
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
    if (!connections.send(std::move(accepted).value())) release_connection();
  }
}

void worker_loop(Receiver<Socket> connections, const ConnectionContext& context) {
  for (;;) {
    Socket socket;
    if (SHUTDOWN.load()) {
      if (connections.try_recv(&socket) != RecvStatus::kItem) return;
    } else {
      const RecvStatus status = connections.recv_for(WORKER_WAIT, &socket);
      if (status == RecvStatus::kTimeout) continue;
      if (status == RecvStatus::kClosed) return;
    }
    serve_connection(std::move(socket), context);
  }
}

}  // namespace larkspire
