// The process-wide slot that holds the upstream pools once start-up has
// made them.
//
// The slot has two pool positions; start-up puts its one analysis pool in
// both. Requests to the analysis endpoint use the second position. Before
// the slot is filled there is no pool, and it can be filled only once.
#pragma once

#include <memory>

#include "pool/upstream_pool.h"
#include "utils/result.h"

namespace larkspire {

// Fills the slot; fails with "Pool registry already filled" when it was.
Status fill_pool_registry(std::shared_ptr<UpstreamPool> first,
                          std::shared_ptr<UpstreamPool> second);

// The pool of the second position; nullptr until the slot is filled.
std::shared_ptr<UpstreamPool> analysis_pool();

// Shuts every distinct registered pool down (once each); nothing when the
// slot is empty. Part of the stop sequence.
void shutdown_registered_pools();

}  // namespace larkspire
