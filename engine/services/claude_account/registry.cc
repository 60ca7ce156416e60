#include "engine/services/claude_account/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include <boost/json/value.hpp>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/core/uuid.h"
#include "engine/formats/json/record_impl.h"
#include "engine/formats/json/writer.h"
#include "engine/services/claude_account/file_bytes.h"
#include "engine/services/claude_account/layout.h"
#include "engine/services/claude_account/shared.h"
#include "engine/services/claude_account/snapshot/write_gate.h"
#include "engine/settings/store.h"

namespace vevodaz::formats::json {
template <>
struct RecordInfo<services::claude_account::AccountData> {
  using T = services::claude_account::AccountData;
  static constexpr std::string_view name = "AccountData";
  static constexpr auto fields = std::make_tuple(
      field("localId", &T::local_id), field("email", &T::email).skip_if_none(),
      field("orgName", &T::org_name).skip_if_none(), field("plan", &T::plan).skip_if_none(),
      field("rateLimitTier", &T::rate_limit_tier).skip_if_none(), field("addedAt", &T::added_at));
};
template <>
struct RecordInfo<services::claude_account::StoreFile> {
  using T = services::claude_account::StoreFile;
  static constexpr std::string_view name = "StoreFile";
  static constexpr auto fields =
      std::make_tuple(field("version", &T::version).defaulted(), field("accounts", &T::accounts).defaulted());
};
}  // namespace vevodaz::formats::json

namespace vevodaz::services::claude_account {
namespace {

namespace fs = std::filesystem;

// Serialises adoptions: the load, insert and write of one are never interleaved with another's.
// Guards no data; readers do not take it.
std::mutex STORE_FILE;

std::shared_ptr<spdlog::logger> logger() { return log::get("services::claude_account"); }

fs::path registry_path(const fs::path& engine_dir) { return engine_dir / kRegistryFile; }

struct Loaded {
  StoreFile store;
  bool damaged = false;  // there, but unreadable or not parsable
};

Loaded load(const fs::path& engine_dir) {
  auto bytes = read_file_bytes(registry_path(engine_dir));
  if (!bytes) {
    if (bytes.error().code == std::errc::no_such_file_or_directory) return {};
    logger()->warn("[ClaudeAccount] 账号文件读取失败，按空表处理: {}", bytes.error().to_string());
    return Loaded{StoreFile{}, true};
  }
  auto store = formats::json::read_text<StoreFile>(*bytes);
  if (!store) {
    logger()->warn("[ClaudeAccount] 账号文件解析失败，按空表处理: {}", store.error().to_string());
    return Loaded{StoreFile{}, true};
  }
  return Loaded{std::move(*store), false};
}

// Keeps a copy of a registry that read as empty before an adoption writes over it. A file gone
// meanwhile needs none; any other failure is returned and the registry must not be written.
Result<void> keep_damaged_copy(const fs::path& engine_dir) {
  const fs::path path = registry_path(engine_dir);
  auto copy = settings::backup_settings_file(path);
  if (copy) {
    logger()->warn("[ClaudeAccount] 账号文件读不了，已备份到 {}，按空表继续", path_display(*copy));
    return {};
  }
  if (copy.error().code == std::errc::no_such_file_or_directory) return {};
  return std::unexpected(AppError::io(path, copy.error()));
}

Result<void> write_private_json(const fs::path& path, const boost::json::value& value,
                                const snapshot::WriteGate& gate = {}) {
  auto text = formats::json::write_pretty(value);
  if (!text) return std::unexpected(AppError::json_serialize(std::move(text.error())));
  return snapshot::write_gated(path, *text, 0600, gate);
}

Result<void> persist(const fs::path& engine_dir, const std::map<std::string, AccountData>& accounts,
                     const snapshot::WriteGate& gate) {
  StoreFile file{1, accounts};
  return write_private_json(registry_path(engine_dir), formats::json::to_value(file), gate);
}

Result<void> set_private(const fs::path& path) {
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  return {};
}

}  // namespace

StoreFile load_store(const fs::path& engine_dir) { return load(engine_dir).store; }

Result<void> persist_store(const fs::path& engine_dir, const std::map<std::string, AccountData>& accounts) {
  return persist(engine_dir, accounts, {});
}

std::string account_label(std::string_view key, const std::optional<std::string>& email,
                          const std::optional<std::string>& org_name) {
  if (email) return *email;
  if (org_name) return *org_name;
  return "Claude (" + std::string(scalar_prefix(key, 6)) + ")";
}

std::map<std::string, std::string> labels_on_disk(const fs::path& engine_dir) {
  std::map<std::string, std::string> labels;
  for (const auto& [key, data] : load_store(engine_dir).accounts) {
    labels.emplace_hint(labels.end(), key, account_label(key, data.email, data.org_name));
  }
  return labels;
}

std::optional<fs::path> config_dir_on_disk(const fs::path& engine_dir, std::string_view key) {
  const StoreFile store = load_store(engine_dir);
  const auto it = store.accounts.find(std::string(key));
  if (it == store.accounts.end() || !layout::valid_local_id(it->second.local_id)) return std::nullopt;
  fs::path dir = layout::config_dir(engine_dir, it->second.local_id);
  if (!layout::assert_config_dir(engine_dir, dir)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

void sync_all_shared(const fs::path& engine_dir) {
  for (const auto& [key, data] : load_store(engine_dir).accounts) {
    if (layout::valid_local_id(data.local_id)) sync_shared(layout::config_dir(engine_dir, data.local_id));
  }
}

Result<void> create_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(AppError::io(dir, ec));
  VZ_TRY_VOID(set_private(dir));
  const fs::path parent = dir.has_parent_path() ? dir.parent_path() : dir;
  return set_private(parent);
}

std::optional<fs::path> DiskAccounts::dir_of(std::string_view key) const { return config_dir_on_disk(root_, key); }

Result<fs::path> DiskAccounts::adopt(const Identity& identity, const boost::json::value& oauth_account,
                                     const snapshot::WriteGate& gate) {
  std::string local_id = new_uuid_v4();
  std::erase(local_id, '-');
  const fs::path dir = layout::config_dir(root_, local_id);
  VZ_TRY_VOID(layout::assert_config_dir(root_, dir));
  VZ_TRY_VOID(create_private_dir(dir));
  boost::json::object profile;
  profile.emplace("oauthAccount", oauth_account);
  profile.emplace("hasCompletedOnboarding", true);
  VZ_TRY_VOID(write_private_json(dir / ".claude.json", profile));
  sync_shared(dir);

  std::lock_guard guard(STORE_FILE);
  Loaded loaded = load(root_);
  if (loaded.damaged) VZ_TRY_VOID(keep_damaged_copy(root_));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.utc_now().time_since_epoch()).count();
  loaded.store.accounts.insert_or_assign(identity.key,
                                         AccountData{local_id, identity.email, identity.org_name, std::nullopt,
                                                     std::nullopt, static_cast<std::int64_t>(now)});
  VZ_TRY_VOID(persist(root_, loaded.store.accounts, gate));
  logger()->info("[ClaudeAccount] 已把默认登录收录为账号");
  return dir;
}

}  // namespace vevodaz::services::claude_account
