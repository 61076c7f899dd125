// The accept loop and the HTTP worker threads.
//
// The acceptor admits a connection only while fewer than
// max_active_connections are in the system (a refused one is closed without
// a byte) and hands it to the idle watcher. A fixed set of workers takes
// connections from the watcher as they get something to read and serves
// each with serve_connection; one kept alive with no further request
// received goes back to the watcher.
#pragma once

#include <memory>

#include "config/settings.h"
#include "utils/net.h"
#include "web/connection.h"
#include "web/idle_watcher.h"
#include "web/router.h"

namespace larkspire {

// Runs on the main thread; returns only once it sees SHUTDOWN (whoever sets
// it then calls listener.wake()).
void accept_loop(const Listener& listener, IdleWatcher& watcher, const SharedSettings& settings);

// One HTTP worker's body. Ends when the watcher is closed, or when SHUTDOWN
// is set and no connection is queued to be answered.
void worker_loop(IdleWatcher& connections, const ConnectionContext& context);

}  // namespace larkspire
