#include "engine/services/provider/codex/official_models.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/error.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "engine/commands/misc/tool_version.h"
#include "engine/core/config.h"
#include "engine/core/config_json.h"
#include "engine/core/log.h"
#include "engine/database/sqlite.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/record_impl.h"
#include "engine/formats/url/url.h"
#include "engine/proxy/error.h"
#include "engine/proxy/upstream/http_client.h"
#include "engine/settings/accessors.h"
#include "engine/settings/store.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/catalog.h"
#include "engine/tools/codex_config/cli.h"
#include "engine/tools/codex_config/login.h"
#include "engine/tools/codex_config/state_db.h"

namespace vevodaz::services::provider::codex_official_models {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::string_view kModelsPath = "/backend-api/codex/models";
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
constexpr std::uint64_t kFreshFor = 3599;  // seconds a cached list is used without a request
constexpr std::string_view kCutShort = "拉取已取消";  // a refresh's fetch that a stop cut short

std::shared_ptr<spdlog::logger> logger() { return log::get("codex_official_models"); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// ---- process-wide slots ----

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Env>& env_slot() {
  static std::shared_ptr<Env> e;
  return e;
}
std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}
std::optional<ModelListSource>& source_slot() {
  static std::optional<ModelListSource> s;
  return s;
}
void record(ModelListSource source) {
  std::lock_guard lock(source_mutex());
  source_slot() = source;
}
std::mutex& cache_lock() {
  static std::mutex m;
  return m;
}

}  // namespace
}  // namespace vevodaz::services::provider::codex_official_models

namespace vevodaz::formats::json {
template <>
struct RecordInfo<services::provider::codex_official_models::Entry> {
  using T = services::provider::codex_official_models::Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::make_tuple(
      field("client_version", &T::client_version), field("models", &T::models),
      field("etag", &T::etag).skip_if_none(), field("fetched_at", &T::fetched_at));
};
}  // namespace vevodaz::formats::json

namespace vevodaz::services::provider::codex_official_models {
namespace {

using Cache = std::map<std::string, Entry>;

Cache read_cache() {
  const std::filesystem::path path = cache_path();
  auto text = config::json_file_detail::read_text(path);
  if (!text) return {};
  auto parsed = formats::json::read_text<Cache>(*text);
  if (!parsed) {
    logger()->warn("Codex 官方模型缓存 {} 无法解析，当作空的: {}", path.string(), parsed.error().to_string());
    return {};
  }
  return std::move(*parsed);
}

void store_entry(const std::string& key, Entry entry) {
  std::lock_guard lock(cache_lock());
  Cache cache = read_cache();
  cache[key] = std::move(entry);
  // Private, and the engine directory is created when it is not there yet.
  if (auto written = config::json_file_detail::write(cache_path(), formats::json::to_value(cache), true, true);
      !written) {
    logger()->warn("写入 Codex 官方模型缓存失败: {}", written.error().to_string());
  }
}

std::optional<Entry> usable_entry(const std::string& key, const std::string& client_version) {
  Cache cache = read_cache();
  auto it = cache.find(key);
  if (it == cache.end() || it->second.client_version != client_version) return std::nullopt;
  return std::move(it->second);
}

// The rows completed for the catalog, or none when one of them is unusable (or there are none).
std::optional<std::vector<json::value>> completed(const std::vector<json::value>& rows) {
  if (rows.empty()) return std::nullopt;
  std::vector<json::value> out;
  out.reserve(rows.size());
  for (const json::value& row : rows) {
    json::value copy = row;
    codex_config::fill_template_fields_from_static(copy);
    codex_config::backfill_codex_base_instructions(copy);
    if (!codex_config::codex_native_row_is_valid(copy)) return std::nullopt;
    out.push_back(std::move(copy));
  }
  return out;
}

bool any_listed(const std::vector<json::value>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const json::value& row) {
    const json::object* o = row.if_object();
    const json::value* v = o ? o->if_contains("visibility") : nullptr;
    return v && v->is_string() && v->get_string() == "list";
  });
}

std::expected<std::vector<json::value>, BundledSkip> bundled_rows(Env& e) {
  auto rows = e.built_in();
  if (!rows) return std::unexpected(rows.error());
  auto done = completed(*rows);
  if (!done || !any_listed(*done)) return std::unexpected(BundledSkip::NoUsableModel);
  return std::move(*done);
}

// The official rows, or none when not one of them is listed (Codex too old for the list).
std::optional<NativeRows> official_rows(const std::string& key, std::vector<json::value> rows,
                                        const std::string& client_version) {
  if (any_listed(rows)) return NativeRows{key, std::move(rows)};
  logger()->warn("Codex {} 拉到的官方模型列表里没有可选的模型（Codex 版本过旧），改用自带列表", client_version);
  return std::nullopt;
}

std::optional<NativeRows> fallback(Env& e, OfficialSkip skip) {
  auto rows = bundled_rows(e);
  if (rows) {
    logger()->warn("没用上 Codex 官方模型列表（{}），改用自带列表", text(skip));
    record(SourceBuiltIn{skip});
    return NativeRows{std::nullopt, std::move(*rows)};
  }
  logger()->warn("Codex 模型列表都没取到，聚合的模型暂不可用：官方列表{}，自带列表{}", text(skip), text(rows.error()));
  record(SourceUnavailable{skip, rows.error()});
  return std::nullopt;
}

// The background refreshes: their threads and the fetches those have in flight, so that a stop can
// cut them short and join them. Allocated once and never destroyed: a refresh still ending while
// static objects are destroyed reads it. A spawn reads `stops` and starts its thread, a fetch is
// registered, and a stop raises `stops`, cancels the fetches and takes the threads, each as one
// step under `mutex`, so a stop ends every refresh started before it. Lock order: taken alone; a
// refresh thread takes it only outside every other lock of this module.
struct Refreshes {
  std::mutex mutex;
  std::condition_variable done;  // notified as each refresh ends
  int running = 0;               // refreshes started and not ended
  std::uint64_t stops = 0;       // raised by each stop_refreshes
  std::size_t stopping = 0;      // stops that have taken their threads and not yet joined them
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;  // raised as the thread's last step
  };
  std::vector<Worker> workers;  // not yet joined
  std::uint64_t next_fetch = 0;
  // The fetches in flight on refresh threads, by number: each function cuts its own short.
  std::map<std::uint64_t, std::function<void()>> fetches;
};

Refreshes& refreshes() {
  static Refreshes& r = *new Refreshes();
  return r;
}

// On a background refresh's thread, the stop count its refresh started under; none elsewhere.
thread_local std::optional<std::uint64_t> t_refresh_stops;

// A fetch in flight on a refresh thread, registered so that a stop can cut it short: `cancel`
// must stay callable until the registration ends. Refused (`registered()` false) when a stop came
// after the refresh started.
class FetchRegistration {
 public:
  FetchRegistration(std::uint64_t stops, std::function<void()> cancel) {
    Refreshes& r = refreshes();
    std::lock_guard lock(r.mutex);
    if (r.stops != stops) return;
    id_ = r.next_fetch++;
    r.fetches.emplace(*id_, std::move(cancel));
  }
  ~FetchRegistration() {
    if (!id_) return;
    Refreshes& r = refreshes();
    std::lock_guard lock(r.mutex);
    r.fetches.erase(*id_);
  }
  FetchRegistration(const FetchRegistration&) = delete;
  FetchRegistration& operator=(const FetchRegistration&) = delete;
  bool registered() const { return id_.has_value(); }

 private:
  std::optional<std::uint64_t> id_;
};

void refresh_thread(const OfficialLogin& login, const std::string& client_version, std::uint64_t stops,
                    const std::shared_ptr<std::atomic<bool>>& ended) {
  t_refresh_stops = stops;
  auto changed = refresh(login, client_version);
  if (!changed) {
    logger()->warn("后台刷新 Codex 官方模型列表失败: {}", changed.error());
  } else if (*changed) {
    after_refresh();
  }
  Refreshes& r = refreshes();
  {
    std::lock_guard lock(r.mutex);
    --r.running;
    r.done.notify_all();
  }
  ended->store(true);
}

// Joins the refresh threads when static objects are destroyed, for a program that returns from
// main without the engine's shutdown. Made at the first refresh, after what a refresh uses beyond
// what never goes away (the shared environment, the after-refresh hook, the HTTP clients, OpenSSL,
// whose clean-up at exit is registered as it starts, Boost.URL's error categories, which a URL's
// parse makes on first use), so it is destroyed before those.
struct JoinRefreshesAtExit {
  JoinRefreshesAtExit() {}  // not constexpr: made, and registered for destruction, where it is declared
  JoinRefreshesAtExit(const JoinRefreshesAtExit&) = delete;
  JoinRefreshesAtExit& operator=(const JoinRefreshesAtExit&) = delete;
  ~JoinRefreshesAtExit() { stop_refreshes(); }
};

AfterRefresh& after_refresh_slot();

// Joins the refresh threads that have ended, so a long run does not pile them up.
void join_ended(Refreshes& r) {
  std::lock_guard lock(r.mutex);
  auto ended =
      std::partition(r.workers.begin(), r.workers.end(), [](const Refreshes::Worker& w) { return !w.ended->load(); });
  std::for_each(ended, r.workers.end(), [](Refreshes::Worker& w) { w.thread.join(); });
  r.workers.erase(ended, r.workers.end());
}

// A refresh asked for while a stop runs is not started: the next switch that finds the list old
// asks again.
void spawn_refresh(OfficialLogin login, std::string client_version) {
  static_cast<void>(env());
  static_cast<void>(after_refresh_slot());
  static_cast<void>(proxy::http_client::direct());
  static_cast<void>(proxy::http_client::get());
  static_cast<void>(OPENSSL_init_ssl(0, nullptr));
  static_cast<void>(boost::urls::make_error_code(boost::urls::error::success));
  static_cast<void>(boost::urls::grammar::make_error_code(boost::urls::grammar::error::mismatch));
  static_cast<void>(boost::urls::grammar::make_error_condition(boost::urls::grammar::condition::fatal));
  static JoinRefreshesAtExit join_at_exit;
  Refreshes& r = refreshes();
  join_ended(r);
  try {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(r.mutex);
    if (r.stopping > 0) return;
    r.workers.reserve(r.workers.size() + 1);
    std::thread thread(refresh_thread, std::move(login), std::move(client_version), r.stops, ended);
    r.workers.push_back({std::move(thread), std::move(ended)});
    ++r.running;
  } catch (const std::system_error& e) {
    logger()->warn("后台刷新 Codex 官方模型列表失败: {}", e.what());
  }
}

std::string status_text(std::uint16_t status) {
  const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// Visible ASCII, spaces and tabs only.
bool plain_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

asio::awaitable<Fetch> exchange(std::string origin, OfficialLogin login, std::string client_version,
                                std::optional<std::string> etag, std::chrono::milliseconds deadline) {
  boost::urls::url url(origin);
  url.set_path(kModelsPath);
  url.params().append({"client_version", client_version});

  proxy::http_client::Request request;
  request.method = "GET";
  request.url = std::string(url.buffer());
  request.headers.append("Authorization", "Bearer " + login.access_token);
  request.headers.append("ChatGPT-Account-Id", login.account_id);
  request.headers.append("Accept", "application/json");
  if (etag) request.headers.append("If-None-Match", *etag);
  request.timeout = deadline;
  request.redirects_stay_on_host = true;
  const std::string sent_url = request.url;

  auto answer = co_await proxy::http_client::get_for_url(sent_url).send(std::move(request));
  if (!answer) co_return Failed{fmt::format("网络错误: {}", answer.error().describe())};

  // A redirect off the backend host comes back unfollowed: name where it pointed, send nothing there.
  if (auto target = proxy::http_client::redirect_off_host(sent_url, *answer)) {
    co_return Failed{fmt::format("被重定向到 {}", *target)};
  }
  const std::uint16_t status = answer->status();
  if (status == 304) co_return NotModified{};
  if (status < 200 || status > 299) co_return Failed{fmt::format("HTTP {}", status_text(status))};

  std::optional<std::string> new_etag;
  if (auto value = answer->headers().get("etag"); value && plain_header_text(*value)) new_etag = std::string(*value);
  auto body = co_await std::move(*answer).bytes_with_limit(kMaxBody);
  if (!body) {
    if (body.error().kind() == proxy::ProxyError::Kind::UpstreamBodyTooLarge) co_return Failed{"响应过大"};
    std::string chain = body.error().text();
    constexpr std::string_view kPrefix = "Failed to read response body: ";
    if (chain.starts_with(kPrefix)) chain.erase(0, kPrefix.size());
    co_return Failed{fmt::format("读取响应失败: {}", chain)};
  }
  auto parsed = formats::json::parse(*body);
  const json::array* models = nullptr;
  if (parsed && parsed->is_object()) {
    if (const json::value* m = parsed->as_object().if_contains("models")) models = m->if_array();
  }
  if (!models) co_return Failed{"响应里没有 models"};
  co_return Fresh{std::vector<json::value>(models->begin(), models->end()), std::move(new_etag)};
}

class RealEnv final : public Env {
 public:
  explicit RealEnv(std::string origin) : origin_(std::move(origin)) {}

  std::optional<std::string> client_version() override {
    std::vector<std::string> candidates;
    auto probe = commands::misc::tool_version::probe_local_version("codex", false);
    if (probe.kind == commands::misc::VersionProbe::Kind::Found) candidates.push_back(probe.text);
    const std::filesystem::path dir = codex_config::get_codex_config_dir();
    std::string config_text;
    if (auto text = config::json_file_detail::read_text(dir / "config.toml")) config_text = std::move(*text);
    for (const auto& db : codex_state_db::codex_state_db_paths(dir, config_text)) {
      std::error_code ec;
      if (!std::filesystem::exists(db, ec)) continue;
      for (auto& v : thread_versions(db)) candidates.push_back(std::move(v));
    }
    for (auto& v : codex_config::codex_desktop_cli_versions()) candidates.push_back(std::move(v));
    if (auto text = config::json_file_detail::read_text(dir / "models_cache.json")) {
      if (auto cache = formats::json::parse(*text); cache && cache->is_object()) {
        if (const json::value* v = cache->as_object().if_contains("client_version"); v && v->is_string()) {
          candidates.emplace_back(v->get_string());
        }
      }
    }
    std::optional<std::string> best;
    for (const std::string& c : candidates) {
      const std::string_view v = trim(c);
      if (!usable_version(v)) continue;
      if (!best || compare_versions(v, *best) == std::strong_ordering::greater) best = std::string(v);
    }
    return best;
  }

  Fetch fetch(const OfficialLogin& login, const std::string& client_version,
              const std::optional<std::string>& etag) override {
    return fetch_models(origin_, login, client_version, etag);
  }

  std::expected<std::vector<json::value>, BundledSkip> built_in() override {
    auto rows = codex_config::load_codex_bundled_models();
    if (rows) return std::move(*rows);
    logger()->warn("读取 Codex 自带的模型列表失败: {}", rows.error().to_string());
    return std::unexpected(rows.error().kind == codex_config::CodexBundledModelsError::Kind::NotFound
                               ? BundledSkip::NoCli
                               : BundledSkip::NoOutput);
  }

  subscription::CodexKeychainLogin keychain() override { return subscription::read_codex_keychain_login(); }

  std::uint64_t now() override {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
  }

 private:
  std::string origin_;
};

// A numeric identifier of a pre-release: digits only, within 64 bits.
std::optional<std::uint64_t> numeric_identifier(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::string_view text(OfficialSkip skip) {
  switch (skip) {
    case OfficialSkip::NoLogin: return "没有能用的 ChatGPT 登录";
    case OfficialSkip::Stale: return "登录超过 8 天没有刷新";
    case OfficialSkip::MissingIdentity: return "登录里缺工作区 ID 或用户身份";
    case OfficialSkip::NoClientVersion: return "拿不到本机 Codex 的版本";
    case OfficialSkip::FetchFailed: return "拉取失败";
    case OfficialSkip::InvalidList: return "列表不合格";
  }
  return "";
}

std::string_view text(BundledSkip skip) {
  switch (skip) {
    case BundledSkip::NoCli: return "找不到 Codex 命令行";
    case BundledSkip::NoOutput: return "Codex 命令行没有输出列表";
    case BundledSkip::NoUsableModel: return "列表里没有能用的模型";
  }
  return "";
}

std::expected<OfficialLogin, OfficialSkip> OfficialLogin::of(const json::value& auth, const Clock& clock) {
  const auto credentials = subscription::parse_codex_credentials_json(json::serialize(auth), clock);
  if (credentials.status == subscription::CredentialStatus::Expired) return std::unexpected(OfficialSkip::Stale);
  if (credentials.status != subscription::CredentialStatus::Valid) return std::unexpected(OfficialSkip::NoLogin);
  if (!credentials.access_token || trim(*credentials.access_token).empty()) {
    return std::unexpected(OfficialSkip::NoLogin);
  }
  const std::string_view account = credentials.account_id ? trim(*credentials.account_id) : std::string_view();
  if (account.empty()) return std::unexpected(OfficialSkip::MissingIdentity);
  auto identity = codex_config::extract_codex_auth_user_identity(auth);
  if (!identity) return std::unexpected(OfficialSkip::MissingIdentity);
  return OfficialLogin{fmt::format("{}|{}", account, *identity), *credentials.access_token, std::string(account)};
}

std::shared_ptr<Env> Env::real() { return std::make_shared<RealEnv>(backend_origin()); }

std::shared_ptr<Env> env() {
  std::lock_guard lock(env_mutex());
  if (!env_slot()) env_slot() = Env::real();
  return env_slot();
}

void set_env(std::shared_ptr<Env> e) {
  std::lock_guard lock(env_mutex());
  env_slot() = std::move(e);
}

std::string backend_origin() { return settings::chatgpt_backend_origin(); }

std::filesystem::path cache_path() { return config::get_app_config_dir() / "codex-official-models.json"; }

Fetch fetch_models(const std::string& origin, const OfficialLogin& login, const std::string& client_version,
                   const std::optional<std::string>& etag, std::chrono::milliseconds deadline) {
  const std::optional<std::uint64_t> refresh_stops = t_refresh_stops;
  Fetch result = Failed{"拉取线程异常退出"};
  std::thread worker([&] {
    try {
      asio::io_context io;
      asio::cancellation_signal cancel;
      bool ended = false;  // these two on the io thread only
      bool cut_short = false;
      std::optional<FetchRegistration> registration;
      if (refresh_stops) {
        // The stop posts the cancellation to this io_context, which runs it between the steps of
        // the exchange: the transfer awaited then ends, and the next await of the exchange throws.
        registration.emplace(*refresh_stops, [&] {
          asio::post(io, [&] {
            if (ended) return;
            cut_short = true;
            cancel.emit(asio::cancellation_type::terminal);
          });
        });
        if (!registration->registered()) {
          result = Failed{std::string(kCutShort)};
          return;
        }
      }
      // The loop ends with the exchange: what the client still has to do then (a kept connection,
      // a wake-up it set) is dropped with the context, not waited for.
      asio::co_spawn(io, exchange(origin, login, client_version, etag, deadline),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, Fetch fetched) {
                       ended = true;
                       if (!error) result = std::move(fetched);
                       io.stop();
                     }));
      io.run();
      if (cut_short) result = Failed{std::string(kCutShort)};
    } catch (...) {
      result = Failed{"拉取线程异常退出"};
    }
  });
  worker.join();
  return result;
}

subscription::CodexKeychainLogin keychain_login() { return env()->keychain(); }

std::optional<NativeRows> rows_for_switch(const std::expected<OfficialLogin, OfficialSkip>& login) {
  const std::shared_ptr<Env> e = env();
  if (!login) return fallback(*e, login.error());
  const std::optional<std::string> version = e->client_version();
  if (!version) return fallback(*e, OfficialSkip::NoClientVersion);
  const std::uint64_t now = e->now();

  std::optional<std::vector<json::value>> rows;
  if (auto entry = usable_entry(login->key, *version)) {
    auto done = completed(entry->models);
    if (!done) {
      logger()->warn("Codex 官方模型缓存里的列表不合格，重新拉取");
    } else {
      const std::uint64_t age = now > entry->fetched_at ? now - entry->fetched_at : 0;
      if (age > kFreshFor) spawn_refresh(*login, *version);
      rows = std::move(*done);
    }
  }
  if (!rows) {
    Fetch fetched = e->fetch(*login, *version, std::nullopt);
    if (auto* fresh = std::get_if<Fresh>(&fetched)) {
      auto done = completed(fresh->models);
      if (!done) {
        logger()->warn("Codex 官方模型列表不合格（缺必填字段或指令字段），改用自带列表");
        return fallback(*e, OfficialSkip::InvalidList);
      }
      store_entry(login->key, Entry{*version, std::move(fresh->models), std::move(fresh->etag), now});
      rows = std::move(*done);
    } else if (std::holds_alternative<NotModified>(fetched)) {
      return fallback(*e, OfficialSkip::FetchFailed);
    } else {
      logger()->warn("拉取 Codex 官方模型列表失败，改用自带列表: {}", std::get<Failed>(fetched).message);
      return fallback(*e, OfficialSkip::FetchFailed);
    }
  }
  if (auto official = official_rows(login->key, std::move(*rows), *version)) {
    record(SourceOfficial{});
    return official;
  }
  auto bundled = bundled_rows(*e);
  record(SourceOutdated{});
  if (!bundled) return std::nullopt;
  return NativeRows{std::nullopt, std::move(*bundled)};
}

std::optional<ModelListSource> last_source() {
  std::lock_guard lock(source_mutex());
  return source_slot();
}

std::expected<bool, std::string> refresh(const OfficialLogin& login, const std::string& client_version) {
  const std::shared_ptr<Env> e = env();
  const std::uint64_t now = e->now();
  std::optional<Entry> entry = usable_entry(login.key, client_version);
  const std::optional<std::string> etag = entry ? entry->etag : std::nullopt;
  Fetch fetched = e->fetch(login, client_version, etag);
  bool changed = false;
  if (auto* fresh = std::get_if<Fresh>(&fetched)) {
    if (!completed(fresh->models)) return std::unexpected(std::string("官方模型列表不合格"));
    changed = !entry || entry->models != fresh->models;
    store_entry(login.key, Entry{client_version, std::move(fresh->models), std::move(fresh->etag), now});
  } else if (std::holds_alternative<NotModified>(fetched)) {
    if (!entry) return false;
    entry->fetched_at = now;
    store_entry(login.key, std::move(*entry));
  } else {
    return std::unexpected(std::get<Failed>(fetched).message);
  }
  const auto source = last_source();
  const bool behind_source = source && (std::holds_alternative<SourceBuiltIn>(*source) ||
                                        std::holds_alternative<SourceUnavailable>(*source));
  if (changed || behind_source) codex_resync_pending().store(true);
  return changed;
}

void wait_for_refreshes() {
  Refreshes& r = refreshes();
  std::unique_lock lock(r.mutex);
  r.done.wait(lock, [&] { return r.running == 0; });
}

void stop_refreshes() {
  Refreshes& r = refreshes();
  std::vector<Refreshes::Worker> workers;
  {
    std::lock_guard lock(r.mutex);
    ++r.stops;
    for (const auto& entry : r.fetches) entry.second();
    workers.swap(r.workers);
    ++r.stopping;
  }
  for (auto& w : workers) w.thread.join();
  std::lock_guard lock(r.mutex);
  --r.stopping;
}

std::atomic<bool>& codex_resync_pending() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {
std::mutex& after_refresh_mutex() {
  static std::mutex m;
  return m;
}
AfterRefresh& after_refresh_slot() {
  static AfterRefresh hook;
  return hook;
}
}  // namespace

void set_after_refresh(AfterRefresh hook) {
  std::lock_guard lock(after_refresh_mutex());
  after_refresh_slot() = std::move(hook);
}

void after_refresh() {
  AfterRefresh hook;
  {
    std::lock_guard lock(after_refresh_mutex());
    hook = after_refresh_slot();
  }
  if (hook) hook();
}

bool usable_version(std::string_view version) {
  const std::string_view v = trim(version);
  if (v.size() > 64) return false;
  const std::string_view core = v.substr(0, v.find_first_of("-+"));
  if (core.empty()) return false;
  bool nonzero = false;
  for (std::string_view piece : split(core, '.')) {
    if (piece.empty()) return false;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
      if (c != '0') nonzero = true;
    }
  }
  return nonzero;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  struct Parts {
    std::vector<std::string_view> numbers;
    std::optional<std::string_view> pre;
  };
  auto parts = [](std::string_view v) {
    v = v.substr(0, v.find('+'));
    Parts p;
    const auto dash = v.find('-');
    if (dash != std::string_view::npos) p.pre = v.substr(dash + 1);
    p.numbers = split(v.substr(0, dash), '.');
    return p;
  };
  // Numeric parts compare by value: leading zeros dropped, then by length, then by digits.
  auto number_order = [](std::string_view x, std::string_view y) {
    x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
    y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
    if (x.size() != y.size()) return x.size() <=> y.size();
    return x.compare(y) <=> 0;
  };
  const Parts pa = parts(a), pb = parts(b);
  for (std::size_t i = 0; i < std::min(pa.numbers.size(), pb.numbers.size()); ++i) {
    if (auto o = number_order(pa.numbers[i], pb.numbers[i]); o != 0) return o;
  }
  if (pa.numbers.size() != pb.numbers.size()) return pa.numbers.size() <=> pb.numbers.size();
  if (!pa.pre && !pb.pre) return std::strong_ordering::equal;
  if (!pa.pre) return std::strong_ordering::greater;
  if (!pb.pre) return std::strong_ordering::less;
  const auto ia = split(*pa.pre, '.'), ib = split(*pb.pre, '.');
  for (std::size_t i = 0; i < std::min(ia.size(), ib.size()); ++i) {
    const auto na = numeric_identifier(ia[i]), nb = numeric_identifier(ib[i]);
    std::strong_ordering o = std::strong_ordering::equal;
    if (na && nb) {
      o = *na <=> *nb;
    } else if (na) {
      o = std::strong_ordering::less;
    } else if (nb) {
      o = std::strong_ordering::greater;
    } else {
      o = ia[i].compare(ib[i]) <=> 0;
    }
    if (o != 0) return o;
  }
  return ia.size() <=> ib.size();
}

std::vector<std::string> thread_versions(const std::filesystem::path& database) {
  constexpr int kReadOnly = 0x00000001 | 0x00000040 | 0x00008000;  // read-only, URI names, no mutex
  auto debug = [&](std::string_view error) {
    logger()->debug("读取 Codex 线程的客户端版本失败 {}: {}", database.string(), error);
    return std::vector<std::string>();
  };
  auto conn = database::Connection::open(database, kReadOnly);
  if (!conn) return debug(conn.error().message);
  if (auto busy = conn->prepare("PRAGMA busy_timeout = 2000"); !busy || !busy->step()) {
    return debug(conn->last_error_message());
  }
  auto columns = conn->prepare("PRAGMA table_info(threads)");
  if (!columns) return debug(columns.error().message);
  bool has_version = false, has_created = false;
  while (true) {
    auto row = columns->step();
    if (!row) return debug(row.error().message);
    if (!*row) break;
    auto name = columns->text(1);
    if (!name) continue;
    has_version = has_version || *name == "cli_version";
    has_created = has_created || *name == "created_at";
  }
  if (!has_version || !has_created) return {};
  auto st = conn->prepare("SELECT cli_version FROM threads WHERE cli_version <> '' ORDER BY created_at DESC LIMIT ?1");
  if (!st) return debug(st.error().message);
  if (auto b = st->bind(1, 20); !b) return debug(b.error().message);
  std::vector<std::string> out;
  while (true) {
    auto row = st->step();
    if (!row) return debug(row.error().message);
    if (!*row) break;
    auto v = st->optional_text(0);
    if (!v) return debug(v.error().message);
    if (*v) out.push_back(std::move(**v));
  }
  return out;
}

}  // namespace vevodaz::services::provider::codex_official_models
