// The change signal: which tables a write reports to the settings-sync queues, and the two
// process-wide slots (WebDAV and S3) that a sync worker may fill with a sender.
//
//   auto queue = std::make_shared<auto_sync::ChangeQueue>(64);
//   webdav_auto_sync::STATE.set_sender(queue);      // at most once per process
//   ... a write to "providers" puts "providers" into `queue` (or drops it when full)
//
// Nothing in the engine sets a sender today; the hook then does nothing. The hook runs on the
// writing thread inside the connection lock and never waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vevodaz::database {

namespace sync_protocol {
// True for the nine synced tables ("providers", "provider_endpoints", "mcp_servers", "prompts",
// "skills", "skill_repos", "settings", "proxy_config", "profiles"), after trimming Unicode white
// space and lower-casing ASCII letters.
bool should_trigger_auto_sync_for_table(std::string_view table);
}  // namespace sync_protocol

namespace auto_sync {

// A bounded queue of changed table names. Thread-safe.
class ChangeQueue {
 public:
  explicit ChangeQueue(std::size_t capacity) : capacity_(capacity) {}
  // Adds without waiting; false when full or closed.
  bool try_send(std::string table);
  std::optional<std::string> try_receive();
  void close();

 private:
  std::mutex mutex_;
  std::deque<std::string> items_;  // guarded by mutex_
  bool closed_ = false;            // guarded by mutex_
  std::size_t capacity_;
};

using ChangeSender = std::shared_ptr<ChangeQueue>;

// Puts the table name into the queue without waiting; a full or closed queue drops it silently.
void enqueue_change_signal(const ChangeSender& sender, std::string_view table);

// One sync channel: a sender set at most once and a pause counter (signals only while zero).
class AutoSyncSlot {
 public:
  // False when a sender was set before (the first one stays).
  bool set_sender(ChangeSender sender);
  ChangeSender sender() const;
  void pause() { paused_.fetch_add(1); }
  void resume() { paused_.fetch_sub(1); }
  std::size_t pause_count() const { return paused_.load(); }

 private:
  mutable std::mutex mutex_;
  ChangeSender sender_;  // guarded by mutex_
  std::atomic<std::size_t> paused_{0};
};

}  // namespace auto_sync

namespace webdav_auto_sync {
extern auto_sync::AutoSyncSlot STATE;
}
namespace s3_auto_sync {
extern auto_sync::AutoSyncSlot STATE;
}

// The update hook body: for insert (18), update (23) and delete (9), signals each slot that is not
// paused, has a sender and tracks the table.
void on_table_changed(int op, std::string_view table);

}  // namespace vevodaz::database
