#include "engine/services/provider/codex/client_catalog.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "engine/core/config_json.h"
#include "engine/core/log.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/record_impl.h"
#include "engine/live/engine.h"
#include "engine/live/project/codex.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/config_values.h"
#include "engine/tools/codex_config/login.h"

namespace vevodaz::formats::json {
template <>
struct RecordInfo<services::provider::codex_client_catalog::Generation> {
  using T = services::provider::codex_client_catalog::Generation;
  static constexpr std::string_view name = "Generation";
  static constexpr auto fields =
      std::make_tuple(field("sinceMs", &T::since_ms), field("fingerprint", &T::fingerprint));
};
}  // namespace vevodaz::formats::json

namespace vevodaz::services::provider::codex_client_catalog {
namespace {

std::mutex& history_lock() {
  static std::mutex m;
  return m;
}

std::string read_text_or_empty(const std::filesystem::path& path) {
  auto text = config::json_file_detail::read_text(path);
  return text ? std::move(*text) : std::string();
}

std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  auto text = config::json_file_detail::read_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

void observe(const std::filesystem::path& directory, const Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.utc_now().time_since_epoch()).count();
  const std::uint64_t now = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  record_history(directory, kCatalogHistoryFile, current_fingerprint(), now);
  if (auto login = current_login_fingerprint()) record_history(directory, kLoginHistoryFile, *login, now);
}

std::vector<Generation> record_history(const std::filesystem::path& directory, std::string_view file_name,
                                       const std::string& fingerprint, std::uint64_t now_ms) {
  std::lock_guard lock(history_lock());
  const std::filesystem::path path = directory / file_name;
  std::vector<Generation> list;
  if (auto text = config::json_file_detail::read_text(path)) {
    auto parsed = formats::json::read_text<std::vector<Generation>>(*text);
    if (parsed) {
      list = std::move(*parsed);
    } else {
      log::get("codex_client_catalog")
          ->warn("Codex 客户端状态的变化记录 {} 无法解析，当作空的: {}", path.string(), parsed.error().to_string());
    }
  }
  if (!list.empty() && list.back().fingerprint == fingerprint) return list;
  list.push_back(Generation{now_ms, fingerprint});
  if (list.size() > kMaxGenerations) list.erase(list.begin(), list.end() - kMaxGenerations);
  if (auto written = config::write_json_file(path, list); !written) {
    log::get("codex_client_catalog")->warn("记录 Codex 客户端状态的变化失败: {}", written.error().to_string());
  }
  return list;
}

std::string current_fingerprint() {
  const std::string config_text = read_text_or_empty(codex_config::get_codex_config_dir() / "config.toml");
  if (!live::project::live_catalog_is_ours(config_text)) return "none";
  auto bytes = read_bytes(codex_config::get_codex_model_catalog_path());
  if (!bytes) return "none";
  return live::sha256_hex(*bytes);
}

std::optional<std::string> current_login_fingerprint() {
  const std::string config_text = read_text_or_empty(codex_config::get_codex_config_dir() / "config.toml");
  if (codex_config::codex_config_auth_store_mode(config_text) != codex_config::CodexAuthStoreMode::File) {
    return std::nullopt;
  }
  auto text = read_bytes(codex_config::get_codex_auth_path());
  if (!text) return std::nullopt;
  auto auth = formats::json::parse(*text);
  if (!auth || !auth->is_object()) return std::nullopt;
  const auto* tokens = auth->as_object().if_contains("tokens");
  const auto* account = tokens && tokens->is_object() ? tokens->as_object().if_contains("account_id") : nullptr;
  if (!account || !account->is_string()) return std::nullopt;
  const std::string_view id = account->get_string();
  if (id.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
  boost::json::array pair;
  pair.emplace_back(account->get_string());
  if (auto identity = codex_config::extract_codex_auth_user_identity(*auth)) {
    pair.emplace_back(*identity);
  } else {
    pair.emplace_back(nullptr);
  }
  return live::sha256_hex(boost::json::serialize(pair));
}

}  // namespace vevodaz::services::provider::codex_client_catalog
