// The light records of the failover queue and of stored profiles.
//
//   VZ_TRY(auto queue, db.get_failover_queue(AppType::Claude));  // sort index (none = 999999), id
//   VZ_TRY(auto providers, db.get_failover_providers(AppType::Claude));
//   VZ_TRY(auto profiles, db.get_all_profiles());
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vevodaz::database {

// One provider of a tool's failover queue, without its settings or options.
struct FailoverQueueItem {
  std::string provider_id;
  std::string provider_name;
  std::optional<std::uint64_t> sort_index;
  std::optional<std::string> notes;
  friend bool operator==(const FailoverQueueItem&, const FailoverQueueItem&) = default;
};

// A stored profile; `payload` is the stored text, not read here.
struct Profile {
  std::string id;
  std::string name;
  std::string payload;
  std::optional<std::int64_t> sort_order;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  friend bool operator==(const Profile&, const Profile&) = default;
};

}  // namespace vevodaz::database
