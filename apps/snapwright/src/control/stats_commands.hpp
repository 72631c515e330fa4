#pragma once
// The control commands about storage figures and disk space: the size
// statistics of a repository ("get_secure_vault_stats", answered from the
// cache of the same repository when there is one), the sizes of the two
// engine caches ("get_cache_stats"), emptying them ("clear_cache") and
// deleting an old cache folder ("purge_old_cache_directory"). None takes the
// job slot.

#include <asio.hpp>

#include <functional>

#include "control/handler.hpp"

namespace snapwright::control {

asio::awaitable<ControlResponse> get_secure_vault_stats(const ControlRequest& request);
// Blocking; the handler runs them on the blocking pool.
ControlResponse get_cache_stats(const ControlRequest& request);
ControlResponse clear_cache(const ControlRequest& request);
ControlResponse purge_old_cache_directory(const ControlRequest& request);

// Called by the purge after it has judged a folder and before it removes it
// (an empty function: nothing), so that a test can change the folder in
// that moment.
void set_purge_judged_hook_for_test(std::function<void()> hook);

}  // namespace snapwright::control
