#include "engine/tools/pi_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_write.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/helpers.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/json5/reader.h"
#include "engine/formats/text/utf8.h"
#include "engine/live/engine.h"
#include "engine/settings/accessors.h"

namespace vevodaz::pi_config {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace fj = formats::json;

constexpr std::string_view kLabel = "Pi models";
constexpr std::size_t kSizeCap = 1048576;
constexpr std::string_view kMissing = "missing";

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  if (!v || !formats::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_variable_name(std::string_view s) {
  if (s.empty() || !is_name_start(s.front())) return false;
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// The top-level "baseUrl" when non-empty, else the first non-empty "baseUrl" of "models".
std::optional<std::string> first_base_url(const json::object& provider) {
  if (const auto* v = provider.if_contains("baseUrl"); v && v->is_string() && !v->get_string().empty()) {
    return std::string(view(v->get_string()));
  }
  if (const auto* models = provider.if_contains("models"); models && models->is_array()) {
    for (const auto& m : models->get_array()) {
      const auto* obj = m.if_object();
      const auto* v = obj ? obj->if_contains("baseUrl") : nullptr;
      if (v && v->is_string() && !v->get_string().empty()) return std::string(view(v->get_string()));
    }
  }
  return std::nullopt;
}

AppError too_large(const fs::path& path) {
  return AppError::invalid_input(fmt::format("{} file exceeds the 1 MiB limit: {}", kLabel, path_display(path)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The bytes of an opened file under the size cap.
Result<std::string> read_open_file(const Fd& fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  if (static_cast<std::uintmax_t>(st.st_size) > kSizeCap) return std::unexpected(too_large(path));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16384];
  while (bytes.size() <= kSizeCap) {
    const std::size_t want = std::min(sizeof chunk, kSizeCap + 1 - bytes.size());
    const ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kSizeCap) return std::unexpected(too_large(path));
  return bytes;
}

Result<std::string> read_file_limited(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  return read_open_file(fd, path);
}

Result<json::value> parse_json5_value(const fs::path& path, std::string_view bytes) {
  if (const std::size_t good = formats::text::valid_utf8_prefix(bytes); good != bytes.size()) {
    return std::unexpected(AppError::config(fmt::format("{} file must be UTF-8 ({}): invalid utf-8 sequence from index {}",
                                                        kLabel, path_display(path), good)));
  }
  auto value = formats::json5::parse(bytes);
  if (!value) {
    return std::unexpected(AppError::config(
        fmt::format("{} file is not valid JSON/JSONC ({}): {}", kLabel, path_display(path), value.error().to_string())));
  }
  return std::move(*value);
}

struct Document {
  json::value root;
  std::string revision;
};

Result<Document> read_models_document_with_revision(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Document{json::object(), std::string(kMissing)};
  VZ_TRY(std::string bytes, read_file_limited(path));
  std::string revision = live::sha256_hex(bytes);
  VZ_TRY(json::value root, parse_json5_value(path, bytes));
  return Document{std::move(root), std::move(revision)};
}

AppError root_not_object(const fs::path& path) {
  return AppError::config(fmt::format("Pi models root must be an object: {}", path_display(path)));
}
AppError providers_not_object(const fs::path& path) {
  return AppError::config(fmt::format("Pi models 'providers' must be an object: {}", path_display(path)));
}

const json::object& empty_json_object() {
  static const json::object empty;
  return empty;
}

Result<const json::object*> providers(const json::value& doc, const fs::path& path) {
  const auto* root = doc.if_object();
  if (!root) return std::unexpected(root_not_object(path));
  const auto* p = root->if_contains("providers");
  if (!p) return &empty_json_object();
  if (!p->is_object()) return std::unexpected(providers_not_object(path));
  return &p->get_object();
}

Result<json::object*> providers_mut(json::value& doc, const fs::path& path) {
  auto* root = doc.if_object();
  if (!root) return std::unexpected(root_not_object(path));
  auto* p = root->if_contains("providers");
  if (!p) p = &root->emplace("providers", json::object()).first->value();  // appended as the last member
  if (!p->is_object()) return std::unexpected(providers_not_object(path));
  return &p->get_object();
}

// The current revision of the file: "missing" when it does not exist.
Result<std::string> current_revision(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::string(kMissing);
    return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  }
  VZ_TRY(std::string bytes, read_open_file(fd, path));
  return live::sha256_hex(bytes);
}

std::function<void(const fs::path&)>& before_write_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

Result<void> write_models_document(const fs::path& path, const json::value& doc, std::string_view revision) {
  auto text = fj::write_pretty(doc);
  if (!text) return std::unexpected(AppError::json_serialize(text.error()));
  text->push_back('\n');
  const fs::path parent = path.parent_path();
  if (parent.empty()) {
    return std::unexpected(
        AppError::config(fmt::format("Pi models path has no parent directory: {}", path_display(path))));
  }
  std::error_code ec;
  const bool existed = fs::exists(parent, ec);
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(AppError::io(parent, IoError(ec)));
  if (!existed) {
    fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(AppError::io(parent, IoError(ec)));
  }
  if (const auto& hook = before_write_hook()) hook(path);
  VZ_TRY(std::string now, current_revision(path));
  if (now != revision) {
    return std::unexpected(
        AppError::concurrency(fmt::format("Pi models.json changed outside Vevodaz: {}", path_display(path))));
  }
  VZ_TRY(auto staged, config::stage_write(path, *text, mode_t{0600}, false));
  return std::move(staged).commit();
}

Result<fs::path> models_file() {
  VZ_TRY(fs::path dir, get_pi_agent_dir());
  return dir / "models.json";
}

// One locked read of the file, for the operations that only read.
template <typename F>
auto read_providers(F&& answer) -> Result<decltype(answer(std::declval<const json::object&>()))> {
  auto guard = sync_utils::lock_file_operation(MODELS_FILE_LOCK);
  VZ_TRY(fs::path path, models_file());
  VZ_TRY(Document doc, read_models_document_with_revision(path));
  VZ_TRY(const json::object* p, providers(doc.root, path));
  return answer(*p);
}

// One locked read-decide-write. `decide` edits the providers object and returns {result, write}.
template <typename T, typename F>
Result<T> change_providers(F&& decide) {
  auto guard = sync_utils::lock_file_operation(MODELS_FILE_LOCK);
  VZ_TRY(fs::path path, models_file());
  VZ_TRY(Document doc, read_models_document_with_revision(path));
  VZ_TRY(json::object* p, providers_mut(doc.root, path));
  VZ_TRY(auto outcome, decide(*p));
  if (outcome.second) VZ_TRY_VOID(write_models_document(path, doc.root, doc.revision));
  return std::move(outcome.first);
}

template <typename T>
using Decision = Result<std::pair<T, bool>>;

struct Unit {};

}  // namespace

Result<fs::path> get_pi_agent_dir() {
  fs::path dir;
  std::string_view label;
  const char* env = std::getenv("PI_CODING_AGENT_DIR");
  if (auto override_dir = settings::get_override_dir(AppType::Pi)) {
    dir = *override_dir;
    label = "Pi settings override";
  } else if (env != nullptr && *env != '\0') {
    dir = settings::resolve_override_path(formats::text::lossy_utf8(env));
    label = "PI_CODING_AGENT_DIR";
  } else {
    dir = config::get_home_dir() / ".pi" / "agent";
    label = "Pi default";
  }
  if (!dir.is_absolute())
    return std::unexpected(
        AppError::invalid_input(fmt::format("{} must resolve to an absolute directory: {}", label, path_display(dir))));
  return dir;
}

Result<void> validate_provider_node(std::string_view key, const json::value& value) {
  if (trim_unicode_whitespace(key).empty()) return std::unexpected(AppError::invalid_input("Pi provider key cannot be empty"));
  if (!value.is_object()) return std::unexpected(AppError::invalid_input("Pi provider configuration must be an object"));
  return {};
}

Result<std::string> provider_base_url(const json::value& provider) {
  const auto* obj = provider.if_object();
  if (!obj) return std::unexpected(AppError::invalid_input("Pi provider configuration must be an object"));
  if (auto url = first_base_url(*obj)) return *url;
  return std::unexpected(AppError::invalid_input("Pi provider has no request URL"));
}

std::string resolve_usage_api_key(std::string_view value) {
  if (value.starts_with('!')) return {};
  std::string out;
  std::size_t i = 0;
  // Appends the variable's value; false when it is unset, not valid text or empty.
  auto substitute = [&out](std::string_view name) {
    auto v = env_text(std::string(name));
    if (!v || v->empty()) return false;
    out += *v;
    return true;
  };
  while (i < value.size()) {
    const char c = value[i];
    if (c != '$' || i + 1 == value.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const char next = value[i + 1];
    if (next == '$' || next == '!') {
      out.push_back(next);
      i += 2;
    } else if (next == '{') {
      const std::size_t close = value.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.push_back('$');  // the "{" is copied as plain text next
        ++i;
        continue;
      }
      const std::string_view name = value.substr(i + 2, close - i - 2);
      if (is_variable_name(name)) {
        if (!substitute(name)) return {};
      } else {
        out.append(value.substr(i, close - i + 1));
      }
      i = close + 1;
    } else if (is_name_start(next)) {
      std::size_t end = i + 1;
      while (end < value.size() && is_name_char(value[end])) ++end;
      if (!substitute(value.substr(i + 1, end - i - 1))) return {};
      i = end;
    } else {
      out.push_back('$');
      ++i;
    }
  }
  return out;
}


void set_before_write_hook_for_tests(std::function<void(const fs::path&)> hook) { before_write_hook() = std::move(hook); }

std::pair<std::string, std::string> usage_credentials(const json::value& settings) {
  std::string key;
  if (const auto* obj = settings.if_object()) {
    if (const auto* v = obj->if_contains("apiKey"); v && v->is_string()) key = std::string(view(v->get_string()));
  }
  return {provider_base_url(settings).value_or(""), resolve_usage_api_key(key)};
}

Result<bool> pi_provider_exists(std::string_view key) {
  return read_providers([&](const json::object& p) { return p.contains(key); });
}

Result<std::optional<json::value>> read_pi_native_provider(std::string_view key) {
  return read_providers([&](const json::object& p) {
    const auto* v = p.if_contains(key);
    return v ? std::optional<json::value>(*v) : std::nullopt;
  });
}

Result<json::object> read_pi_native_providers() {
  return read_providers([](const json::object& p) { return p; });
}

Result<bool> insert_pi_provider(std::string_view key, const json::value& value) {
  VZ_TRY_VOID(validate_provider_node(key, value));
  return change_providers<bool>([&](json::object& p) -> Decision<bool> {
    if (const auto* present = p.if_contains(key)) {
      if (fj::equal(*present, value)) return std::pair{false, false};
      return std::unexpected(
          AppError::invalid_input(fmt::format("Pi provider key '{}' already exists in models.json", key)));
    }
    p[key] = value;
    return std::pair{true, true};
  });
}

Result<void> replace_pi_provider(std::string_view key, const json::value& expected, const json::value& replacement) {
  VZ_TRY_VOID(validate_provider_node(key, replacement));
  VZ_TRY(Unit done, change_providers<Unit>([&](json::object& p) -> Decision<Unit> {
    auto* present = p.if_contains(key);
    if (!present) {
      return std::unexpected(
          AppError::concurrency(fmt::format("Pi provider '{}' is no longer present in models.json", key)));
    }
    if (!fj::equal(*present, expected)) {
      return std::unexpected(AppError::concurrency(fmt::format("Pi provider '{}' changed outside Vevodaz", key)));
    }
    if (fj::equal(*present, replacement)) return std::pair{Unit{}, false};
    *present = replacement;
    return std::pair{Unit{}, true};
  }));
  (void)done;
  return {};
}

Result<std::optional<json::value>> replace_pi_provider_if_present(std::string_view key, const json::value& value) {
  VZ_TRY_VOID(validate_provider_node(key, value));
  using Out = std::optional<json::value>;
  return change_providers<Out>([&](json::object& p) -> Decision<Out> {
    auto* present = p.if_contains(key);
    if (!present) return std::pair{Out(), false};
    if (fj::equal(*present, value)) return std::pair{Out(*present), false};
    Out previous(std::move(*present));
    *present = value;
    return std::pair{std::move(previous), true};
  });
}

Result<std::optional<json::value>> remove_pi_provider_inner(std::string_view key,
                                                            const std::optional<json::value>& expected) {
  using Out = std::optional<json::value>;
  return change_providers<Out>([&](json::object& p) -> Decision<Out> {
    auto* present = p.if_contains(key);
    if (!present) return std::pair{Out(), false};
    if (expected && !fj::equal(*present, *expected)) {
      return std::unexpected(AppError::concurrency(fmt::format("Pi provider '{}' changed outside Vevodaz", key)));
    }
    Out removed(std::move(*present));
    fj::swap_erase(p, key);
    return std::pair{std::move(removed), true};
  });
}

Result<bool> remove_pi_provider_if_matches(std::string_view key, const json::value& expected) {
  VZ_TRY(auto removed, remove_pi_provider_inner(key, expected));
  return removed.has_value();
}

Result<void> restore_pi_provider_if_missing(std::string_view key, const json::value& value) {
  VZ_TRY(Unit done, change_providers<Unit>([&](json::object& p) -> Decision<Unit> {
    if (const auto* present = p.if_contains(key)) {
      if (fj::equal(*present, value)) return std::pair{Unit{}, false};
      return std::unexpected(AppError::concurrency(
          fmt::format("cannot restore Pi provider '{}' because another value now owns the key", key)));
    }
    p[key] = value;
    return std::pair{Unit{}, true};
  }));
  (void)done;
  return {};
}

}  // namespace vevodaz::pi_config
