#include "engine/services/claude_account/shared.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <tuple>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "engine/core/config_json.h"
#include "engine/core/config_write.h"
#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/record_impl.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/utf8.h"
#include "engine/live/floor.h"
#include "engine/settings/claude_paths.h"

namespace vevodaz::formats::json {

template <>
struct RecordInfo<services::claude_account::shared::MirrorState> {
  using T = services::claude_account::shared::MirrorState;
  static constexpr std::string_view name = "MirrorState";
  static constexpr auto fields =
      std::make_tuple(field("settings", &T::settings), field("mcp", &T::mcp).defaulted());
};

template struct Codec<services::claude_account::shared::MirrorState>;

}  // namespace vevodaz::formats::json

namespace vevodaz::services::claude_account {
namespace {

namespace fs = std::filesystem;
namespace jsonf = formats::json;
using boost::json::object;
using boost::json::value;

constexpr std::string_view kCleanupPeriodDays = "cleanupPeriodDays";
constexpr std::string_view kDirectoryVariables[] = {"CLAUDE_CONFIG_DIR", "CLAUDE_SECURESTORAGE_CONFIG_DIR"};

std::shared_ptr<spdlog::logger> logger() { return log::get("services::claude_account"); }

// Whether anything is at `path` (links followed), as "its metadata can be read".
bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory_variable(std::string_view name) {
  return std::find(std::begin(kDirectoryVariables), std::end(kDirectoryVariables), name) !=
         std::end(kDirectoryVariables);
}

// ---- shared directories ----

// Removes a file or link, or else an empty directory; the second failure is the entry's error.
std::optional<IoError> remove_entry(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return std::nullopt;
  if (::rmdir(path.c_str()) == 0) return std::nullopt;
  return IoError::from_errno(errno);
}

// Brings one shared directory entry to a link into the default directory; the error is returned
// for the caller's warning.
std::optional<AppError> link_shared_dir(const fs::path& src, const fs::path& dst) {
  if (auto made = config::create_parent_dirs(src); !made) return std::move(made).error();
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dst, ec);
  bool replace = false;
  if (status.type() == fs::file_type::not_found) {
    // nothing there: link
  } else if (status.type() == fs::file_type::symlink) {
    const fs::path target = fs::read_symlink(dst, ec);
    if (!ec && target == src) return std::nullopt;
    replace = true;
  } else if (status.type() == fs::file_type::directory) {
    fs::directory_iterator it(dst, ec);
    if (ec || it != fs::directory_iterator()) {
      logger()->warn("[ClaudeAccount] {} 已是有内容的目录，不共享", path_display(dst));
      return std::nullopt;
    }
    replace = true;
  } else if (ec && status.type() == fs::file_type::none) {
    return AppError::io(dst, IoError(ec));
  } else {
    logger()->warn("[ClaudeAccount] {} 是文件，不共享", path_display(dst));
    return std::nullopt;
  }
  if (replace) {
    if (auto failed = remove_entry(dst)) return AppError::io(dst, *failed);
  }
  fs::create_symlink(src, dst, ec);
  if (ec) return AppError::io(dst, IoError(ec));
  return std::nullopt;
}

void link_shared_dirs(const shared::Defaults& defaults, const fs::path& config_dir) {
  for (std::string_view name : shared::kSharedDirs) {
    if (auto failed = link_shared_dir(defaults.config_dir / name, config_dir / name)) {
      logger()->warn("[ClaudeAccount] 共享 {} 失败: {}", name, failed->to_string());
    }
  }
}

// ---- CLAUDE.md ----

// The account's CLAUDE.md imports the default one. Only a missing file is created: one that is
// there belongs to the user whatever it holds, and one that cannot be read (not UTF-8, no
// permission, a directory) is logged and left exactly as it is.
Result<void> ensure_instructions(const fs::path& default_config_dir, const fs::path& config_dir) {
  const fs::path path = config_dir / "CLAUDE.md";
  auto current = config::json_file_detail::read_text(path);
  if (current) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    logger()->warn("[ClaudeAccount] {} 读不了，保持原样: {}", path_display(path), current.error().to_string());
    return {};
  }
  const std::string content = "@" + formats::text::lossy_utf8((default_config_dir / "CLAUDE.md").native()) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return {};  // made meanwhile: it is the user's (or another mirror's) now
    return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(AppError::io(path, IoError::from_errno(err)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  return {};
}

// ---- settings.json ----

// The default settings without the provider's keys and the directory variables.
object shared_settings(const object& defaults) {
  object out;
  out.reserve(defaults.size());
  for (const auto& [key, val] : defaults) {
    if (live::floor::claude_floor_top(key)) continue;
    if (key == "env") {
      const object* env = val.if_object();
      if (env == nullptr) continue;
      object kept;
      for (const auto& [name, v] : *env) {
        if (live::floor::claude_floor_env(name) || live::floor::claude_exclusive_env(name) ||
            is_directory_variable(name)) {
          continue;
        }
        kept.emplace(name, v);
      }
      if (!kept.empty()) out.emplace(key, std::move(kept));
      continue;
    }
    out.emplace(key, val);
  }
  return out;
}

// The account's settings after the mirror: the shared settings, with the account's own changes
// since the last mirror where the default did not change the key, and the account's own keys.
object merged_settings(const object& shared, const object& account, const object* mirrored) {
  object out = shared;
  for (const auto& [key, a] : account) {
    if (key == kCleanupPeriodDays) continue;
    const value* m = mirrored ? mirrored->if_contains(key) : nullptr;
    if (const value* d = shared.if_contains(key)) {
      if (m && !jsonf::equal(a, *m) && jsonf::equal(*d, *m)) out[key] = a;
    } else if (m == nullptr) {
      out.emplace(key, a);
    }
  }
  if (object* env = out.contains("env") ? out["env"].if_object() : nullptr) {
    for (std::string_view name : kDirectoryVariables) jsonf::stable_erase(*env, name);
  }
  return out;
}

Result<void> mirror_settings(const fs::path& default_config_dir, const fs::path& config_dir,
                             shared::MirrorState& state) {
  const fs::path default_path = default_config_dir / "settings.json";
  object defaults;
  if (exists_followed(default_path)) {
    auto read = shared::read_json(default_path);
    if (!read) return {};
    if (object* o = read->if_object()) defaults = std::move(*o);
  }
  object shared = shared_settings(defaults);

  const fs::path account_path = config_dir / "settings.json";
  const bool account_exists = exists_followed(account_path);
  value account_value = object();
  if (account_exists) {
    auto read = shared::read_json(account_path);
    if (!read) return {};
    account_value = std::move(*read);
  }
  static const object kNone;
  const object* account = account_value.if_object();
  const object* mirrored = state.settings ? state.settings->if_object() : nullptr;
  value result = merged_settings(shared, account ? *account : kNone, mirrored);
  if (!account_exists || !jsonf::equal(result, account_value)) {
    VZ_TRY_VOID(shared::write_json(account_path, result));
  }
  state.settings = value(std::move(shared));
  return {};
}

// ---- .claude.json ----

Result<void> mirror_global_config(const fs::path& mcp_path, const fs::path& config_dir, shared::MirrorState& state) {
  const fs::path account_path = config_dir / ".claude.json";
  if (!exists_followed(account_path)) return {};
  auto read = shared::read_json(account_path);
  if (!read || !read->is_object()) return {};
  object& profile = read->get_object();
  const object before = profile;

  value defaults = shared::read_json(mcp_path).value_or(object());
  static const object kNone;
  const object& global = defaults.is_object() ? defaults.get_object() : kNone;
  const value* servers_value = global.if_contains("mcpServers");
  const object& servers = servers_value && servers_value->is_object() ? servers_value->get_object() : kNone;

  if (!profile.contains("mcpServers")) profile.emplace("mcpServers", object());
  if (object* own = profile["mcpServers"].if_object()) {
    for (const std::string& name : state.mcp) {
      if (!servers.contains(name)) jsonf::stable_erase(*own, name);
    }
    for (const auto& [name, def] : servers) (*own)[name] = def;
  }
  for (std::string_view key : {std::string_view("hasCompletedOnboarding"), std::string_view("theme")}) {
    if (profile.contains(key)) continue;
    if (const value* v = global.if_contains(key)) profile.emplace(key, *v);
  }

  std::set<std::string> names;
  for (const auto& entry : servers) names.emplace(entry.key());
  state.mcp.assign(names.begin(), names.end());

  if (!jsonf::equal(value(profile), value(before))) VZ_TRY_VOID(shared::write_json(account_path, *read));
  return {};
}

// ---- mirror state ----

shared::MirrorState load_mirror_state(const fs::path& path) {
  auto text = config::json_file_detail::read_text(path);
  if (!text) return {};
  auto state = jsonf::read_text<shared::MirrorState>(*text);
  if (!state) return {};
  return std::move(*state);
}

Result<void> save_mirror_state(const fs::path& path, const shared::MirrorState& state) {
  auto bytes = jsonf::write_pretty(jsonf::to_value(state));
  if (!bytes) return std::unexpected(AppError::json_serialize(std::move(bytes).error()));
  return config::atomic_write_private(path, *bytes);
}

}  // namespace

void sync_shared(const std::filesystem::path& config_dir) {
  const fs::path account_dir = config_dir.parent_path();
  if (account_dir.empty()) return;
  const shared::Defaults defaults{config::get_claude_config_dir(), config::get_claude_mcp_path()};
  if (auto done = shared::sync_account(defaults, config_dir, account_dir); !done) {
    logger()->warn("[ClaudeAccount] 同步共享层失败: {}", done.error().to_string());
  }
}

namespace shared {

Result<void> sync_account(const Defaults& defaults, const std::filesystem::path& config_dir,
                          const std::filesystem::path& account_dir) {
  std::error_code ec;
  if (!fs::is_directory(config_dir, ec)) return {};
  const fs::path state_path = account_dir / kMirrorStateFile;
  MirrorState state = load_mirror_state(state_path);
  link_shared_dirs(defaults, config_dir);
  VZ_TRY_VOID(ensure_instructions(defaults.config_dir, config_dir));
  VZ_TRY_VOID(mirror_settings(defaults.config_dir, config_dir, state));
  VZ_TRY_VOID(mirror_global_config(defaults.mcp_path, config_dir, state));
  return save_mirror_state(state_path, state);
}

std::optional<boost::json::value> read_json(const std::filesystem::path& path) {
  auto text = config::json_file_detail::read_text(path);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  if (trim_unicode_whitespace(rest).empty()) return value(object());
  auto parsed = jsonf::parse(rest);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Result<void> write_json(const std::filesystem::path& path, const boost::json::value& value) {
  auto bytes = jsonf::write_pretty(value);
  if (!bytes) return std::unexpected(AppError::json_serialize(std::move(bytes).error()));
  bytes->push_back('\n');
  VZ_TRY(config::StagedWrite staged, config::stage_write(path, *bytes, 0600, false));
  return std::move(staged).commit();
}

}  // namespace shared
}  // namespace vevodaz::services::claude_account
