// File-operation locks and panic-safe rollback for read-modify-write operations on shared files.
//
//   // One process-wide lock per area that edits shared files, defined where the area lives:
//   inline constinit sync_utils::FileOperationLock MODELS_LOCK;
//
//   auto guard = sync_utils::lock_file_operation(MODELS_LOCK);   // held until `guard` ends
//
//   // A multi-file transaction whose body may fault (throw) rather than return an error:
//   auto outcome = sync_utils::run_guarded([&]() -> Result<void> { return write_all_files(); });
//   return sync_utils::resume_after_rollback(std::move(outcome), [&] { return restore_files(); });
//
// A lock whose holder faulted (its guard ended while an exception unwound the stack) is marked
// poisoned; the next taker clears the mark and logs "Recovered file operation lock after a panic"
// instead of failing, so one failed operation never blocks a tool's files for the rest of the
// process. The locks guard no data and do not protect against other processes.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/core/error.h"

namespace vevodaz::sync_utils {

class FileOperationGuard;

// A process-wide mutex that guards the right to edit one area's files. Constant-initialized and
// never destroyed, so it can be declared `constinit` at namespace scope and taken during shutdown.
class FileOperationLock {
 public:
  constexpr FileOperationLock() noexcept : storage_{} {}
  ~FileOperationLock() {}  // the mutex is deliberately never destroyed
  FileOperationLock(const FileOperationLock&) = delete;
  FileOperationLock& operator=(const FileOperationLock&) = delete;

  // True while the last holder ended by a fault and no one took the lock since.
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  friend class FileOperationGuard;
  friend FileOperationGuard lock_file_operation(FileOperationLock& lock);
  union Storage {
    constexpr Storage() : mutex() {}
    ~Storage() {}
    std::mutex mutex;
  } storage_;
  std::atomic<bool> poisoned_{false};
};

// Holds a FileOperationLock until it ends. Move-only. Ending during stack unwinding (an exception
// in flight that began after the guard was taken) poisons the lock.
class FileOperationGuard {
 public:
  FileOperationGuard(FileOperationGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), uncaught_(other.uncaught_) {}
  FileOperationGuard& operator=(FileOperationGuard&&) = delete;
  FileOperationGuard(const FileOperationGuard&) = delete;
  FileOperationGuard& operator=(const FileOperationGuard&) = delete;
  ~FileOperationGuard();

 private:
  friend FileOperationGuard lock_file_operation(FileOperationLock& lock);
  explicit FileOperationGuard(FileOperationLock& lock) : lock_(&lock), uncaught_(std::uncaught_exceptions()) {}
  FileOperationLock* lock_;
  int uncaught_;
};

// Blocks until `lock` is free and returns its guard. A poisoned lock is taken over: the mark is
// cleared and a warning is logged (target "sync_utils"). Never fails.
[[nodiscard]] FileOperationGuard lock_file_operation(FileOperationLock& lock);

// How a guarded transaction body ended: its result (a value or a returned AppError), or a fault
// (an exception that escaped the body).
template <typename T>
struct GuardedOutcome {
  std::variant<Result<T>, std::exception_ptr> value;

  bool faulted() const { return value.index() == 1; }
};

// Runs `body` (returning Result<T>) and catches any exception it lets escape as a fault.
template <typename F, typename R = std::invoke_result_t<F&>>
GuardedOutcome<typename R::value_type> run_guarded(F&& body) {
  using T = typename R::value_type;
  try {
    return GuardedOutcome<T>{std::variant<Result<T>, std::exception_ptr>(std::in_place_index<0>, body())};
  } catch (...) {
    return GuardedOutcome<T>{std::variant<Result<T>, std::exception_ptr>(std::in_place_index<1>,
                                                                         std::current_exception())};
  }
}

// Runs `rollback` after a fault: a returned error is logged as "Rollback after panic failed: {}"
// (error level, target "sync_utils") and dropped; a fault of the rollback itself is swallowed.
// Then rethrows `fault`.
[[noreturn]] void rollback_and_rethrow(std::exception_ptr fault, const std::function<Result<void>()>& rollback);

// Completes a guarded transaction: a result (value or AppError) is returned unchanged and the
// rollback does not run (a transaction that returns an error rolls back itself); after a fault the
// rollback runs once and the first fault continues unwinding with its own payload.
template <typename T, typename Rollback>
Result<T> resume_after_rollback(GuardedOutcome<T> outcome, Rollback&& rollback) {
  if (!outcome.faulted()) return std::get<0>(std::move(outcome.value));
  rollback_and_rethrow(std::get<1>(outcome.value), std::function<Result<void>()>(std::forward<Rollback>(rollback)));
}

}  // namespace vevodaz::sync_utils
