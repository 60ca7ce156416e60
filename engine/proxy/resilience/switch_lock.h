// SwitchLockManager: one asynchronous mutex per tool, serialising every mode change and provider
// switch of that tool.
//
//   AsyncMutexGuard guard = co_await locks.lock_for_app("claude");   // waits for the tool's lock
//   AsyncMutexGuard g = locks.lock_for_app_blocking("codex");         // from a plain thread
//
// The entry of a tool is created the first time it is locked, exactly once even when several tasks
// race for it, and lives as long as the manager. Different tools never wait for each other. The map
// lock is held only for the lookup or the insertion, never while a tool's mutex is awaited. Copies
// of the manager share the same map. The guard owns its handle to the mutex: it may be kept across
// awaits, moved to another task and dropped anywhere.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/core/async_mutex.h"

namespace vevodaz::proxy {

class SwitchLockManager {
 public:
  SwitchLockManager();

  boost::asio::awaitable<AsyncMutexGuard> lock_for_app(std::string_view app);
  // Blocks the calling thread; never call it from an io thread.
  AsyncMutexGuard lock_for_app_blocking(std::string_view app);
  // The tool's mutex, created on first use.
  AsyncMutex mutex_for(std::string_view app);
  // How many tools have an entry.
  std::size_t size() const;

 private:
  struct Map {
    mutable std::shared_mutex mutex;
    std::map<std::string, AsyncMutex, std::less<>> locks;  // guarded by mutex
  };
  std::shared_ptr<Map> map_;
};

}  // namespace vevodaz::proxy
