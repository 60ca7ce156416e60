/*
 * Keeps one mutex per app name, created on first request, in a map whose own lock is held only to
 * fetch the mutex, not while waiting for it.
 */
#include "engine/proxy/resilience/switch_lock.h"

#include <mutex>

namespace vevodaz::proxy {

SwitchLockManager::SwitchLockManager() : map_(std::make_shared<Map>()) {}

AsyncMutex SwitchLockManager::mutex_for(std::string_view app) {
  {
    std::shared_lock read(map_->mutex);
    if (auto it = map_->locks.find(app); it != map_->locks.end()) return it->second;
  }
  std::unique_lock write(map_->mutex);
  // Another task may have inserted it between the two locks; `try_emplace` keeps the first.
  return map_->locks.try_emplace(std::string(app)).first->second;
}

// The body starts only when awaited, so the text behind `app` must stay alive until then.
boost::asio::awaitable<AsyncMutexGuard> SwitchLockManager::lock_for_app(std::string_view app) {
  AsyncMutex mutex = mutex_for(app);
  co_return co_await mutex.lock();
}

AsyncMutexGuard SwitchLockManager::lock_for_app_blocking(std::string_view app) { return mutex_for(app).lock_blocking(); }

std::size_t SwitchLockManager::size() const {
  std::shared_lock read(map_->mutex);
  return map_->locks.size();
}

}  // namespace vevodaz::proxy
