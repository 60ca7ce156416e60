// The failover queue and stored profiles.
#include "engine/database/dao/failover.h"

#include "engine/database/dao/dao_util.h"
#include "engine/database/database.h"

namespace vevodaz::database {

using detail::to_app;

namespace {

SqlResult<FailoverQueueItem> decode_queue_item(const Statement& st) {
  FailoverQueueItem item;
  VZ_TRY(item.provider_id, st.text(0));
  VZ_TRY(item.provider_name, st.text(1));
  VZ_TRY(item.sort_index, detail::optional_uint64(st, 2));
  VZ_TRY(item.notes, st.optional_text(3));
  return item;
}

SqlResult<Profile> decode_profile(const Statement& st) {
  Profile p;
  VZ_TRY(p.id, st.text(0));
  VZ_TRY(p.name, st.text(1));
  VZ_TRY(p.payload, st.text(2));
  VZ_TRY(p.sort_order, detail::optional_int64(st, 3));
  VZ_TRY(p.created_at, detail::optional_int64(st, 4));
  VZ_TRY(p.updated_at, detail::optional_int64(st, 5));
  return p;
}

}  // namespace

Result<std::vector<FailoverQueueItem>> Database::get_failover_queue(AppType app) {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY(auto st, to_app(conn->prepare("SELECT id, name, sort_index, notes\n"
                                       "                 FROM providers\n"
                                       "                 WHERE app_type = ?1 AND in_failover_queue = 1\n"
                                       "                 ORDER BY COALESCE(sort_index, 999999), id ASC")));
  VZ_TRY_VOID(to_app(st.bind(1, as_str(app))));
  std::vector<FailoverQueueItem> items;
  for (;;) {
    VZ_TRY(bool has_row, to_app(st.step()));
    if (!has_row) break;
    VZ_TRY(auto item, to_app(decode_queue_item(st)));
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::vector<Provider>> Database::get_failover_providers(AppType app) {
  VZ_TRY(Rows<Provider> rows, load_providers(app, true));
  // Logged after load_providers has released the connection lock.
  auto readable = std::move(rows).into_readable("故障转移队列");
  std::vector<Provider> out;
  out.reserve(readable.size());
  for (const auto& [id, provider] : readable) out.push_back(provider);
  return out;
}

Result<std::vector<Profile>> Database::get_all_profiles() {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY(auto st, to_app(conn->prepare("SELECT id, name, payload, sort_order, created_at, updated_at\n"
                                       "                 FROM profiles\n"
                                       "                 ORDER BY sort_order IS NULL, sort_order, created_at, id")));
  std::vector<Profile> profiles;
  for (;;) {
    VZ_TRY(bool has_row, to_app(st.step()));
    if (!has_row) break;
    VZ_TRY(auto profile, to_app(decode_profile(st)));
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

}  // namespace vevodaz::database
