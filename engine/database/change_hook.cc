/*
 * Turns a table write into a queued table name for the sync channels. A write enters through
 * on_table_changed, which filters by operation, pause count and table name, then hands the name to
 * the queue behind each slot's sender. Slots and queues have a mutex each, and a slot's lock is
 * released before its queue's lock is taken. Sending never waits for space, so a signal can be
 * lost when the queue is full.
 */
#include "engine/database/change_hook.h"

#include <array>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vevodaz::database {

namespace sync_protocol {
namespace {

// Trims characters with the Unicode White_Space property from both ends.
std::string_view trim_unicode_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t next = start;
    UChar32 c;
    // U8_NEXT yields a negative value for ill-formed UTF-8, so trimming stops at a broken byte and
    // keeps it.
    U8_NEXT(p, next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = len;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

bool should_trigger_auto_sync_for_table(std::string_view table) {
  static constexpr std::array<std::string_view, 9> kTracked = {
      "providers", "provider_endpoints", "mcp_servers", "prompts", "skills",
      "skill_repos", "settings", "proxy_config", "profiles"};
  std::string name(trim_unicode_space(table));
  for (char& c : name) {
    // Only ASCII letters are folded: "Settings" matches "settings", while non-ASCII letters stay
    // as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.empty()) return false;
  for (auto t : kTracked) {
    if (name == t) return true;
  }
  return false;
}

}  // namespace sync_protocol

namespace auto_sync {

bool ChangeQueue::try_send(std::string table) {
  std::lock_guard lock(mutex_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(table));
  return true;
}

// Names queued before close can still be received; nullopt means empty, not closed.
std::optional<std::string> ChangeQueue::try_receive() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  std::string t = std::move(items_.front());
  items_.pop_front();
  return t;
}

void ChangeQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void enqueue_change_signal(const ChangeSender& sender, std::string_view table) {
  if (sender) (void)sender->try_send(std::string(table));
}

bool AutoSyncSlot::set_sender(ChangeSender sender) {
  std::lock_guard lock(mutex_);
  if (sender_) return false;
  sender_ = std::move(sender);
  return true;
}

ChangeSender AutoSyncSlot::sender() const {
  std::lock_guard lock(mutex_);
  // The returned shared_ptr copy keeps the queue alive after the lock is released.
  return sender_;
}

}  // namespace auto_sync

namespace webdav_auto_sync {
auto_sync::AutoSyncSlot STATE;
}
namespace s3_auto_sync {
auto_sync::AutoSyncSlot STATE;
}

void on_table_changed(int op, std::string_view table) {
  constexpr int kInsert = 18, kUpdate = 23, kDelete = 9;
  if (op != kInsert && op != kUpdate && op != kDelete) return;
  for (auto* slot : {&webdav_auto_sync::STATE, &s3_auto_sync::STATE}) {
    if (slot->pause_count() != 0) continue;
    if (!sync_protocol::should_trigger_auto_sync_for_table(table)) continue;
    // The name is queued as it came, not in the trimmed, lower-case form used for matching.
    if (auto sender = slot->sender()) auto_sync::enqueue_change_signal(sender, table);
  }
}

}  // namespace vevodaz::database
