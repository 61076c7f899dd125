// The accept loop and the HTTP worker threads.
//
// The acceptor admits a connection only while fewer than
// max_active_connections are in the system (a refused one is closed without
// a byte) and queues it; a fixed set of workers takes connections from the
// shared queue and serves each with serve_connection.
#pragma once

#include "config/settings.h"
#include "utils/channel.h"
#include "utils/net.h"
#include "web/router.h"

namespace larkspire {

// Runs on the main thread; returns only once it sees SHUTDOWN (whoever sets
// it then calls listener.wake()).
void accept_loop(const Listener& listener, const Sender<Socket>& connections,
                 const SharedSettings& settings);

// One HTTP worker's body. Ends when the queue is closed, or when SHUTDOWN is
// set and no connection is waiting.
void worker_loop(Receiver<Socket> connections, const ConnectionContext& context);

}  // namespace larkspire
