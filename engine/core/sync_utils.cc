#include "engine/core/sync_utils.h"

#include "engine/core/log.h"

namespace vevodaz::sync_utils {

FileOperationGuard::~FileOperationGuard() {
  if (lock_ == nullptr) return;
  if (std::uncaught_exceptions() > uncaught_) lock_->poisoned_.store(true);
  lock_->storage_.mutex.unlock();
}

FileOperationGuard lock_file_operation(FileOperationLock& lock) {
  lock.storage_.mutex.lock();
  if (lock.poisoned_.exchange(false)) {
    log::get("sync_utils")->warn("Recovered file operation lock after a panic");
  }
  return FileOperationGuard(lock);
}

void rollback_and_rethrow(std::exception_ptr fault, const std::function<Result<void>()>& rollback) {
  try {
    Result<void> r = rollback();
    if (!r) log::get("sync_utils")->error("Rollback after panic failed: {}", r.error().to_string());
  } catch (...) {
    // A second fault during the rollback is swallowed: the first fault is what the caller sees.
  }
  std::rethrow_exception(fault);
}

}  // namespace vevodaz::sync_utils
