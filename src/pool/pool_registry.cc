/*
 * Keeps the two upstream pool positions in a registry that is allocated once under a mutex and
 * never freed. analysis_pool reads the second position under the lock. Shutdown copies both
 * pointers under the lock and shuts them down outside it, and skips the second when it holds the
 * same pool.
 */
#include "pool/pool_registry.h"

#include <mutex>

namespace larkspire {
namespace {

struct PoolRegistry {
  std::shared_ptr<UpstreamPool> first;
  std::shared_ptr<UpstreamPool> second;
  // Both positions hold the same pool, so it is shut down once.
  bool same = false;
};

std::mutex registry_mu;            // guards registry
PoolRegistry* registry = nullptr;  // filled once, never freed

}  // namespace

Status fill_pool_registry(std::shared_ptr<UpstreamPool> first,
                          std::shared_ptr<UpstreamPool> second) {
  std::lock_guard<std::mutex> lock(registry_mu);
  if (registry != nullptr) return Status::error("Pool registry already filled");
  // Pointer equality: passing one pool in both positions sets same, so shutdown() runs on it only
  // once.
  const bool same = first == second;
  registry = new PoolRegistry{std::move(first), std::move(second), same};
  return Status::ok();
}

std::shared_ptr<UpstreamPool> analysis_pool() {
  std::lock_guard<std::mutex> lock(registry_mu);
  return registry == nullptr ? nullptr : registry->second;
}

void shutdown_registered_pools() {
  std::shared_ptr<UpstreamPool> first, second;
  bool same = false;
  {
    std::lock_guard<std::mutex> lock(registry_mu);
    if (registry == nullptr) return;
    first = registry->first;
    second = registry->second;
    same = registry->same;
  }
  if (first) first->shutdown();
  if (second && !same) second->shutdown();
}

}  // namespace larkspire
