// The accept loop and the HTTP worker threads.
//
// The acceptor admits a connection only while fewer than
// max_active_connections are in the system (a refused one is closed without
// a byte) and hands it to the idle watcher, which queues it for the workers
// once it has something to read. A fixed set of workers takes connections
// from that shared queue and serves each with serve_connection; one kept
// alive with no further request received lingers on its worker while the
// next request comes promptly (WorkerQueue::linger), otherwise goes back to
// the watcher.
#pragma once

#include <memory>

#include "config/settings.h"
#include "utils/net.h"
#include "web/connection.h"
#include "web/idle_watcher.h"
#include "web/router.h"
#include "web/worker_queue.h"

namespace larkspire {

// Runs on the main thread; returns only once it sees SHUTDOWN (whoever sets
// it then calls listener.wake()).
void accept_loop(const Listener& listener, IdleWatcher& watcher, const SharedSettings& settings);

// One HTTP worker's body. Ends when the queue is closed, or when SHUTDOWN is
// set and no connection is waiting.
void worker_loop(WorkerQueue& connections, const ConnectionContext& context,
                 IdleWatcher& watcher);

}  // namespace larkspire
