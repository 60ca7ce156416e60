#include "engine/services/kimi_oauth/account.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_json.h"
#include "engine/core/config_write.h"
#include "engine/core/log.h"
#include "engine/core/sync_utils.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/record_impl.h"
#include "engine/services/kimi_oauth/kimi_oauth.h"
#include "engine/settings/store.h"

namespace vevodaz::formats::json {

template <>
struct RecordInfo<services::kimi_oauth::account::Identity> {
  using T = services::kimi_oauth::account::Identity;
  static constexpr std::string_view name = "Identity";
  static constexpr auto fields = std::make_tuple(
      field("user_id", &T::user_id), field("nickname", &T::nickname).skip_if_none(),
      field("avatar", &T::avatar).skip_if_none(), field("token", &T::token).skip_if_none());
};

template <>
struct RecordInfo<services::kimi_oauth::account::Store> {
  using T = services::kimi_oauth::account::Store;
  static constexpr std::string_view name = "Store";
  static constexpr auto fields =
      std::make_tuple(field("version", &T::version).defaulted(), field("accounts", &T::accounts).defaulted(),
                      field("dismissed", &T::dismissed).defaulted());
};

template struct Codec<services::kimi_oauth::account::Identity>;
template struct Codec<services::kimi_oauth::account::Store>;

}  // namespace vevodaz::formats::json

namespace vevodaz::services::kimi_oauth::account {
namespace {

namespace fs = std::filesystem;

// Every read-modify-write of the account store holds it.
constinit sync_utils::FileOperationLock STORE_LOCK;

std::shared_ptr<spdlog::logger> logger() { return log::get("services::kimi_oauth"); }

bool missing(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

struct Loaded {
  Store store;
  bool damaged = false;  // there, but not readable as a store
};

Loaded load_checked(const fs::path& path) {
  auto text = config::json_file_detail::read_text(path);
  if (!text) return Loaded{Store{}, !missing(path)};
  auto store = formats::json::read_text<Store>(*text);
  if (!store) return Loaded{Store{}, true};
  return Loaded{std::move(*store), false};
}

// The system's reason for a failed read, without the path (the caller's message names the file).
std::string reason_of(const AppError& error, const fs::path& path) {
  if (const auto* io = error.as<AppError::Io>()) return io->error.to_string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::error_code(errno, std::generic_category()).message();
  return error.to_string();
}

}  // namespace

Store Store::load(const std::filesystem::path& path) { return load_checked(path).store; }

std::expected<void, std::string> Store::save(const std::filesystem::path& path, const Store& store) {
  auto written = config::atomic_write_private(path, formats::json::to_pretty_text(store));
  if (!written) return std::unexpected(written.error().to_string());
  return {};
}

std::filesystem::path store_path() { return config::get_app_config_dir() / kStoreFile; }

std::expected<void, std::string> update_store(const std::filesystem::path& path, std::string_view key) {
  auto guard = sync_utils::lock_file_operation(STORE_LOCK);
  Loaded loaded = load_checked(path);
  if (loaded.damaged) {
    auto copy = settings::backup_settings_file(path);
    if (copy) {
      logger()->warn("[Kimi] 账号文件读不了，已备份到 {}，按空文件继续", path_display(*copy));
    } else if (copy.error().code != std::errc::no_such_file_or_directory) {
      return std::unexpected(fmt::format("Cannot keep a copy of the unreadable {}: {}", path_display(path),
                                         copy.error().to_string()));
    }
  }
  loaded.store.version = 1;
  loaded.store.accounts.erase(std::string(key));
  return Store::save(path, loaded.store);
}

CredentialStatus read_credential(const std::filesystem::path& path) {
  auto text = config::json_file_detail::read_text(path);
  if (!text) {
    if (missing(path)) return CredentialStatus{};
    const auto* io = text.error().as<AppError::Io>();
    if (io && io->error.code == std::errc::illegal_byte_sequence) {
      return CredentialStatus::failed("Invalid Kimi Code credentials; sign in again");
    }
    return CredentialStatus::failed(fmt::format("Cannot read Kimi Code credentials: {}", reason_of(text.error(), path)));
  }
  auto parsed = formats::json::parse(*text);
  if (!parsed) return CredentialStatus::failed("Invalid Kimi Code credentials; sign in again");
  auto usable = [&](std::string_view key) {
    const auto* o = parsed->if_object();
    const boost::json::value* v = o ? o->if_contains(key) : nullptr;
    return v && v->is_string() && !v->get_string().empty();
  };
  if (usable("access_token") || usable("refresh_token")) return CredentialStatus::present(std::move(*parsed));
  return CredentialStatus{CredentialStatus::Kind::NoToken, nullptr, {}};
}

std::expected<void, std::string> ensure_signed_in(const std::filesystem::path& data_dir,
                                                  const boost::json::value& oauth) {
  auto path = credential_path(data_dir, oauth);
  if (!path) return std::unexpected(std::move(path).error());
  CredentialStatus status = read_credential(*path);
  switch (status.kind) {
    case CredentialStatus::Kind::Present: return {};
    case CredentialStatus::Kind::Failed: return std::unexpected(std::move(status.message));
    case CredentialStatus::Kind::Missing:
    case CredentialStatus::Kind::NoToken: break;
  }
  return std::unexpected(std::string("not signed in"));
}

std::expected<void, std::string> remove_separate_credential_blocking(const std::filesystem::path& data_dir,
                                                                     const boost::json::value& oauth,
                                                                     const lock::Pacing& pacing) {
  auto path = credential_path(data_dir, oauth);
  if (!path) return std::unexpected(std::move(path).error());
  if (path->extension() != ".json") return {};
  const std::string name = path->stem().string();
  if (!name.starts_with(kEngineCredentialPrefix)) return {};
  auto held = lock::acquire_blocking(data_dir, name, pacing);
  if (!held) return std::unexpected(std::move(held).error());
  std::error_code ec;
  fs::remove(*path, ec);  // a file already gone is no error
  if (ec) return std::unexpected(fmt::format("Cannot remove Kimi Code credentials: {}", ec.message()));
  return {};
}

}  // namespace vevodaz::services::kimi_oauth::account
