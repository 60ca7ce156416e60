#include "engine/proxy/sign_in/copilot_auth_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "engine/proxy/upstream/http_client.h"
#include "testing/io_runner.h"
#include "testing/manual_clock.h"
#include "testing/streaming_upstream.h"
#include "testing/temp_home.h"
#include "testing/test_pki.h"

namespace vevodaz::proxy::providers::copilot_auth {
namespace {

namespace fs = std::filesystem;
using copilot_model_map::CopilotReasoningEffort;
using vevodaz::testing::StreamingUpstream;

constexpr std::int64_t kNow = 1704067200;  // the manual clock's start
constexpr std::string_view kEnterprise = "ghe.example.com";

const std::string kUser12 = R"({"login":"octo","id":12,"avatar_url":"https://a/12"})";

std::string usage(std::string_view endpoints) {
  const std::string detail = R"({"entitlement":300,"remaining":120,"percent_remaining":40,"unlimited":false})";
  return fmt::format(R"({{"copilot_plan":"individual","quota_snapshots":{{"chat":{0},"completions":{0},)"
                     R"("premium_interactions":{0}}},"quota_reset_date":"2024-02-01"{1}}})",
                     detail, endpoints);
}

std::string models_body(std::string_view items) { return fmt::format(R"({{"data":[{}]}})", items); }

std::string model_item(std::string_view id, bool picker, std::string_view endpoints, std::string_view vendor = "Anthropic") {
  return fmt::format(R"({{"id":"{}","name":"{}","vendor":"{}","model_picker_enabled":{},"supported_endpoints":[{}]}})",
                     id, id, vendor, picker ? "true" : "false", endpoints);
}

std::string account_json(std::string_view id, std::string_view token, std::uint64_t user, std::int64_t at,
                         std::string_view domain) {
  return fmt::format(R"("{}":{{"github_token":"{}","user":{{"login":"u{}","id":{}}},"authenticated_at":{},)"
                     R"("github_domain":"{}"}})",
                     id, token, user, user, at, domain);
}

// The GitHub and Copilot hosts as the production client reaches them: https through a proxy whose
// CONNECT map leads to one loopback TLS fake holding a certificate for every one of them. Every
// request is answered by `handler` on a thread of its own and recorded.
class CopilotAuthTest : public vevodaz::testing::TempHomeTest {
 protected:
  struct Answer {
    unsigned status = 200;
    std::string body;
    StreamingUpstream::Headers headers;
  };
  using Handler = std::function<Answer(const StreamingUpstream::Request&)>;

  CopilotAuthTest() {
    pki_.write_ca(home_.path() / "ca.pem");
    home_.set_env("SSL_CERT_FILE", (home_.path() / "ca.pem").string());
    home_.set_env("HTTPS_PROXY", proxy_.url());
    home_.unset_env("NO_PROXY");
    home_.unset_env("no_proxy");
    for (const auto& host : kHosts) proxy_.map_connect(host + ":443", tls_.port());
    responder_ = std::thread([this] {
      for (;;) {
        auto exchange = tls_.next_exchange();
        if (exchange->request.target == "/stop") {
          exchange->write_head(200, {{"Content-Length", "0"}});
          exchange->finish();
          return;
        }
        Answer answer;
        {
          std::scoped_lock lock(mutex_);
          seen_.push_back(exchange->request);
        }
        Handler handler;
        {
          std::scoped_lock lock(mutex_);
          handler = handler_;
        }
        answer = handler ? handler(exchange->request) : Answer{404, "{}", {}};
        StreamingUpstream::Headers headers = answer.headers;
        headers.emplace_back("Content-Type", "application/json");
        headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
        exchange->write_head(answer.status, headers);
        exchange->write(answer.body);
        exchange->finish();
      }
    });
  }
  ~CopilotAuthTest() override {
    http_client::Request stop;
    stop.url = "https://api.github.com/stop";
    (void)io_.run([](http_client::Request r) -> boost::asio::awaitable<bool> {
      auto answer = co_await http_client::get().send(std::move(r));
      co_return answer.has_value();
    }(std::move(stop)));
    responder_.join();
  }

  void serve(Handler handler) {
    std::scoped_lock lock(mutex_);
    handler_ = std::move(handler);
  }
  // "<host> <target>" of every request answered, in order.
  std::vector<std::string> seen() const {
    std::scoped_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : seen_) out.push_back(r.header("host").value_or("?") + " " + r.target);
    return out;
  }
  std::vector<StreamingUpstream::Request> requests() const {
    std::scoped_lock lock(mutex_);
    return seen_;
  }
  int count(std::string_view target) const {
    std::scoped_lock lock(mutex_);
    int n = 0;
    for (const auto& r : seen_) n += r.target == target;
    return n;
  }

  fs::path store() const { return home_.path() / "engine" / "copilot_auth.json"; }
  void write_store(std::string_view text) { home_.write("engine/copilot_auth.json", text); }
  void write_accounts(const std::vector<std::string>& accounts, std::optional<std::string> default_id = {}) {
    std::string body;
    for (const auto& a : accounts) body += (body.empty() ? "" : ",") + a;
    write_store(fmt::format(R"({{"version":3,"accounts":{{{}}}{}}})", body,
                            default_id ? fmt::format(R"(,"default_account_id":"{}")", *default_id) : ""));
  }
  std::shared_ptr<CopilotAuthManager> manager() {
    return CopilotAuthManager::create(store(), CopilotAuthSettings{CopilotHosts::standard(), std::chrono::seconds(30),
                                                                   &clock_});
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_.context(), std::move(task), boost::asio::use_future);
  }
  static std::string token_body(std::string_view token, std::int64_t expires_at) {
    return fmt::format(R"({{"token":"{}","expires_at":{},"refresh_in":1500}})", token, expires_at);
  }

  inline static const std::vector<std::string> kHosts = {"api.github.com", "api.githubcopilot.com",
                                                         "ghe.example.com", "copilot-api.ghe.example.com",
                                                         "api.enterprise.githubcopilot.com"};
  vevodaz::testing::TestPki pki_ = vevodaz::testing::TestPki::create();
  vevodaz::testing::TestLeaf leaf_ = pki_.issue(kHosts, {});
  StreamingUpstream tls_{StreamingUpstream::Tls{leaf_.cert_pem, leaf_.key_pem}};
  vevodaz::testing::RecordingProxy proxy_;
  vevodaz::testing::ManualClock clock_;
  mutable std::mutex mutex_;
  Handler handler_;                              // guarded by mutex_
  std::vector<StreamingUpstream::Request> seen_;  // guarded by mutex_
  std::thread responder_;
  vevodaz::testing::IoRunner io_{2};
};

TEST(CopilotHostsTest, AccountIdsAndUrlsPerDomain) {
  const CopilotHosts hosts = CopilotHosts::standard();
  struct Case {
    std::string domain;
    std::string id;
    std::string api_base;
    std::string usage;
  };
  const std::vector<Case> cases = {
      {"github.com", "12", "https://api.githubcopilot.com", "https://api.github.com/copilot_internal/user"},
      {"ghe.example.com", "ghe.example.com:12", "https://copilot-api.ghe.example.com",
       "https://ghe.example.com/api/v3/copilot_internal/user"},
      // Byte comparison: another spelling of the public domain is an enterprise one.
      {"GitHub.com", "GitHub.com:12", "https://copilot-api.GitHub.com", "https://GitHub.com/api/v3/copilot_internal/user"},
  };
  auto m = CopilotAuthManager::create("/nonexistent/copilot_auth.json");
  for (const auto& c : cases) {
    EXPECT_EQ(composite_account_id(hosts, c.domain, 12), c.id) << c.domain;
    EXPECT_EQ(copilot_api_base(hosts, c.domain), c.api_base) << c.domain;
    EXPECT_EQ(copilot_usage_url(hosts, c.domain), c.usage) << c.domain;
  }
  EXPECT_EQ(m->github_user_url_for("github.com"), "https://api.github.com/user");
  EXPECT_EQ(m->copilot_token_url_for("github.com"), "https://api.github.com/copilot_internal/v2/token");
  EXPECT_EQ(m->github_user_url_for("ghe.example.com"), "https://ghe.example.com/api/v3/user");
  EXPECT_EQ(m->copilot_token_url_for("ghe.example.com"), "https://ghe.example.com/api/v3/copilot_internal/v2/token");
}

TEST(CopilotAccountsTest, FallbackDefaultAndErrorTexts) {
  AccountMap accounts{{"9", {"t", {"a", 9, {}}, 50, "github.com"}}, {"12", {"t", {"b", 12, {}}, 50, "github.com"}},
                      {"3", {"t", {"c", 3, {}}, 10, "github.com"}}};
  EXPECT_EQ(fallback_default_account_id(accounts), "12");  // byte order: "12" before "9"
  EXPECT_EQ(fallback_default_account_id({}), std::nullopt);
  using Kind = CopilotAuthError::Kind;
  EXPECT_EQ(CopilotAuthError(Kind::GitHubTokenInvalid).to_string(), "GitHub 令牌无效或已过期");
  EXPECT_EQ(CopilotAuthError(Kind::NoCopilotSubscription).to_string(), "用户未订阅 Copilot");
  EXPECT_EQ(CopilotAuthError(Kind::AccountNotFound, "x").to_string(), "账号不存在: x");
  EXPECT_EQ(CopilotAuthError(Kind::InvalidGitHubDomain, "d").to_string(), "无效的 GitHub 域名: d");
}

TEST(CopilotModelsTest, CapabilitiesAreRead) {
  struct Case {
    std::string name;
    std::string capabilities;
    std::optional<std::uint64_t> max_prompt_tokens;
    std::optional<bool> parallel;
    std::optional<bool> vision;
    std::optional<std::vector<CopilotReasoningEffort>> efforts;
  };
  using E = CopilotReasoningEffort;
  const std::vector<Case> cases = {
      {"absent", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"null", R"(,"capabilities":null)", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"zero prompt falls back to the window", R"(,"capabilities":{"limits":{"max_prompt_tokens":0,"max_context_window_tokens":128000}})",
       128000, std::nullopt, std::nullopt, std::nullopt},
      {"fraction", R"(,"capabilities":{"limits":{"max_prompt_tokens":128000.5}})", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"negative and text", R"(,"capabilities":{"limits":{"max_prompt_tokens":-1,"max_context_window_tokens":"9"}})",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"supports", R"(,"capabilities":{"supports":{"parallel_tool_calls":true,"vision":false}})", std::nullopt, true,
       false, std::nullopt},
      {"non-boolean supports", R"(,"capabilities":{"supports":{"parallel_tool_calls":1,"vision":"yes"}})",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"levels exactly spelled, repeats kept",
       R"(,"capabilities":{"supports":{"reasoning_effort":["low","high","High","extreme",3,"low"]}})", std::nullopt,
       std::nullopt, std::nullopt, std::vector<E>{E::Low, E::High, E::Low}},
      {"no known level is an empty list", R"(,"capabilities":{"supports":{"reasoning_effort":["extreme"]}})",
       std::nullopt, std::nullopt, std::nullopt, std::vector<E>{}},
      {"nested non-list hides the top-level member",
       R"(,"capabilities":{"supports":{"reasoning_effort":true},"reasoning_effort":["low"]})", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"top-level member", R"(,"capabilities":{"reasoning_effort":["none","minimal","medium","xhigh","max","ultra"]})",
       std::nullopt, std::nullopt, std::nullopt, std::vector<E>{E::None, E::Minimal, E::Medium, E::XHigh, E::Max, E::Ultra}},
  };
  for (const auto& c : cases) {
    auto models = parse_models_response(
        fmt::format(R"({{"data":[{{"id":"m","name":"M","vendor":"V","model_picker_enabled":true{}}}]}})", c.capabilities));
    ASSERT_TRUE(models.has_value()) << c.name << ": " << models.error();
    ASSERT_EQ(models->size(), 1u);
    const CopilotModel& m = models->front();
    EXPECT_EQ(m.max_prompt_tokens, c.max_prompt_tokens) << c.name;
    EXPECT_EQ(m.supports_parallel_tool_calls, c.parallel) << c.name;
    EXPECT_EQ(m.supports_vision, c.vision) << c.name;
    EXPECT_EQ(m.reasoning_efforts, c.efforts) << c.name;
    EXPECT_TRUE(m.supported_endpoints.empty());
  }
  // One bad item fails the whole list.
  EXPECT_FALSE(parse_models_response(models_body(R"({"id":"a","name":"a","model_picker_enabled":true})")));
  EXPECT_FALSE(parse_models_response("{}"));
  // The user information must be whole; its "endpoints" is optional.
  EXPECT_EQ(parse_usage_api_endpoint(usage(R"(,"endpoints":{"api":"https://x/"})")).value(), "https://x/");
  EXPECT_EQ(parse_usage_api_endpoint(usage("")).value(), std::nullopt);
  EXPECT_FALSE(parse_usage_api_endpoint(R"({"copilot_plan":"x","endpoints":{"api":"https://x"}})"));
}

TEST_F(CopilotAuthTest, StoreBytesModeAndTolerantReading) {
  write_store("{ damaged");
  auto damaged = manager();
  EXPECT_TRUE(damaged->accounts().empty());
  EXPECT_TRUE(damaged->load_error().has_value());
  EXPECT_EQ(damaged->pending_migration(), std::nullopt);

  // The older single-token form: the token waits, the first use turns it into an account.
  write_store(R"({"github_token":"gho_legacy","authenticated_at":5})");
  auto m = manager();
  EXPECT_EQ(m->pending_migration(), "gho_legacy");
  serve([](const StreamingUpstream::Request& r) -> Answer {
    if (r.target == "/user") return {200, R"({"login":"octo","id":12})", {}};
    return {200, token_body("tid=1", kNow + 1800), {}};
  });
  EXPECT_EQ(io_.run(m->get_valid_token()), "tid=1");
  EXPECT_EQ(seen(), (std::vector<std::string>{"api.github.com /user", "api.github.com /copilot_internal/v2/token"}));
  const auto user = requests().at(0);
  EXPECT_EQ(user.header("authorization"), "token gho_legacy");
  EXPECT_EQ(user.header("user-agent"), "GitHubCopilotChat/0.38.2");
  EXPECT_EQ(user.header("editor-version"), "vscode/1.110.1");
  EXPECT_EQ(user.header("editor-plugin-version"), "copilot-chat/0.38.2");
  EXPECT_EQ(vevodaz::testing::read_file(store()),
            "{\n"
            "  \"version\": 3,\n"
            "  \"accounts\": {\n"
            "    \"12\": {\n"
            "      \"github_token\": \"gho_legacy\",\n"
            "      \"user\": {\n"
            "        \"login\": \"octo\",\n"
            "        \"id\": 12,\n"
            "        \"avatar_url\": null\n"
            "      },\n"
            "      \"authenticated_at\": 1704067200,\n"
            "      \"github_domain\": \"github.com\"\n"
            "    }\n"
            "  },\n"
            "  \"default_account_id\": \"12\"\n"
            "}");
  EXPECT_EQ(vevodaz::testing::file_mode(store()), 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(store().parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"copilot_auth.json"});
  // Read back as the next start would: the account, its default, nothing pending.
  auto reloaded = manager();
  EXPECT_EQ(reloaded->accounts(), m->accounts());
  EXPECT_EQ(reloaded->stored_default(), "12");
  EXPECT_EQ(reloaded->pending_migration(), std::nullopt);
}

TEST_F(CopilotAuthTest, AFailedStoreWriteChangesNothing) {
  write_store(R"({"github_token":"gho_legacy"})");
  const auto before = vevodaz::testing::read_file(store());
  auto m = manager();
  // A file of the temporary name that is not ours makes the write fail.
  home_.write(fmt::format("engine/copilot_auth.json.tmp.{}", kNow * 1'000'000'000), "someone else's");
  serve([](const StreamingUpstream::Request& r) -> Answer {
    if (r.target == "/user") return {200, kUser12, {}};
    return {200, token_body("tid=1", kNow + 1800), {}};
  });
  auto failed = io_.run(m->ensure_migration_for_default());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CopilotAuthError::Kind::IoError);
  EXPECT_EQ(m->migration_error(), "Legacy Copilot auth migration failed: " + failed.error().to_string());
  EXPECT_EQ(vevodaz::testing::read_file(store()), before);
  EXPECT_TRUE(m->accounts().empty());
  EXPECT_EQ(m->pending_migration(), "gho_legacy");  // tried again on the next use
}

TEST_F(CopilotAuthTest, MigrationOutcomes) {
  struct Case {
    std::string name;
    Answer user;
    std::string error;  // empty: success
    bool still_pending;
  };
  const std::string invalid = "GitHub 令牌无效或已过期";
  const std::string limited = "网络错误: GitHub 用户信息请求被限流: HTTP 403 Forbidden";
  const std::vector<Case> cases = {
      {"401", {401, "{}", {}}, invalid, false},
      {"403 remaining 0", {403, "{}", {{"X-RateLimit-Remaining", " 0 "}}}, limited, true},
      {"403 retry-after", {403, "{}", {{"Retry-After", "60"}}}, limited, true},
      {"403 body", {403, R"({"message":"API Rate Limit exceeded"})", {}}, limited, true},
      {"403 remaining 5", {403, R"({"message":"Bad credentials"})", {{"X-RateLimit-Remaining", "5"}}}, invalid, false},
      {"500", {500, "{}", {}}, "网络错误: GitHub 用户信息请求失败: HTTP 500 Internal Server Error", true},
      {"unparsable user", {200, R"({"login":"octo"})", {}}, "解析错误: " + parse_github_user(R"({"login":"octo"})").error(),
       true},
  };
  for (const auto& c : cases) {
    write_store(R"({"version":3,"accounts":{},"github_token":"gho_legacy"})");
    auto m = manager();
    serve([&](const StreamingUpstream::Request&) { return c.user; });
    auto got = io_.run(m->get_valid_token());
    EXPECT_EQ(got ? std::string() : got.error().to_string(), c.error) << c.name;
    EXPECT_EQ(m->pending_migration().has_value(), c.still_pending) << c.name;
    EXPECT_EQ(m->migration_error(), "Legacy Copilot auth migration failed: " + c.error) << c.name;
    EXPECT_TRUE(m->accounts().empty()) << c.name;
    if (!c.still_pending) {
      // Dropped: the next use asks nothing.
      const auto before = seen().size();
      EXPECT_EQ(io_.run(m->get_valid_token()).error().to_string(), invalid) << c.name;
      EXPECT_EQ(seen().size(), before) << c.name;
    }
  }
  EXPECT_EQ(count("/copilot_internal/v2/token"), 0);
}

TEST_F(CopilotAuthTest, MigrationWithoutSubscriptionStillAddsTheAccount) {
  write_store(R"({"github_token":"gho_legacy"})");
  auto m = manager();
  serve([](const StreamingUpstream::Request& r) -> Answer {
    if (r.target == "/user") return {200, kUser12, {}};
    return {403, R"({"message":"no seat"})", {}};
  });
  ASSERT_TRUE(io_.run(m->ensure_migration_for_default()).has_value());
  EXPECT_EQ(m->accounts().size(), 1u);
  EXPECT_EQ(m->accounts().at("12").github_token, "gho_legacy");
  EXPECT_EQ(io_.run(m->resolve_default_account_id()), "12");
  EXPECT_EQ(m->pending_migration(), std::nullopt);
  EXPECT_EQ(m->migration_error(), std::nullopt);
  // No token was cached: the first token request exchanges again.
  EXPECT_EQ(io_.run(m->get_valid_token()).error().to_string(), "用户未订阅 Copilot");
  EXPECT_EQ(count("/copilot_internal/v2/token"), 2);
}

TEST_F(CopilotAuthTest, MigrationFindsTheAccountStoredOrTheStoreChanged) {
  // The token's user is stored already: the token is dropped, the stored account kept as it is.
  write_accounts({account_json("12", "gho_kept", 12, 7, "github.com")});
  auto m = manager();
  EXPECT_EQ(m->pending_migration(), std::nullopt);  // accounts present: nothing to migrate
  m->set_pending_migration("gho_legacy");
  m->set_migration_error("Legacy Copilot auth migration failed: earlier");
  serve([](const StreamingUpstream::Request&) -> Answer { return {200, kUser12, {}}; });
  const auto generation = m->store_generation();
  ASSERT_TRUE(io_.run(m->ensure_migration_for_account("other")).has_value());
  EXPECT_EQ(seen(), std::vector<std::string>{"api.github.com /user"});
  EXPECT_EQ(m->accounts().at("12").github_token, "gho_kept");
  EXPECT_EQ(m->pending_migration(), std::nullopt);
  EXPECT_EQ(m->migration_error(), std::nullopt);
  EXPECT_GT(m->store_generation(), generation);

  // Stored accounts answer the entry points at once, pending token or not.
  m->set_pending_migration("gho_other");
  ASSERT_TRUE(io_.run(m->ensure_migration_for_default()).has_value());
  ASSERT_TRUE(io_.run(m->ensure_migration_for_account("12")).has_value());
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(m->pending_migration(), "gho_other");

  // An account added while the run waits for GitHub: the run ends without changing anything.
  write_store(R"({"github_token":"gho_legacy"})");
  auto changed = manager();
  serve([&](const StreamingUpstream::Request& r) -> Answer {
    if (r.target == "/user") {
      auto added = io_.run([](std::shared_ptr<CopilotAuthManager> m) -> boost::asio::awaitable<Outcome<GitHubAccount>> {
        AsyncMutexGuard held = co_await m->store_lock().lock();
        GitHubUser user{"new", 99, {}};
        std::string token = "gho_new";
        std::string domain = "github.com";
        co_return co_await m->add_account_internal(std::move(token), std::move(user), std::nullopt, std::move(domain));
      }(changed));
      EXPECT_TRUE(added.has_value());
      return {200, kUser12, {}};
    }
    return {500, "{}", {}};
  });
  ASSERT_TRUE(io_.run(changed->ensure_migration_complete()).has_value());
  EXPECT_EQ(count("/copilot_internal/v2/token"), 0);
  EXPECT_EQ(changed->accounts().size(), 1u);
  EXPECT_TRUE(changed->accounts().contains("99"));
  EXPECT_EQ(changed->stored_default(), "99");
}

TEST_F(CopilotAuthTest, TokenCacheBoundaryAndOneExchangeForManyWaiters) {
  write_accounts({account_json("12", "gho_a", 12, 7, "github.com")});
  auto m = manager();
  std::atomic<int> exchanges{0};
  serve([&](const StreamingUpstream::Request& r) -> Answer {
    EXPECT_EQ(r.target, "/copilot_internal/v2/token");
    EXPECT_EQ(r.header("authorization"), "token gho_a");
    return {200, token_body(fmt::format("tid={}", ++exchanges), kNow + 120), {}};
  });
  std::vector<std::future<Outcome<std::string>>> waiting;
  for (int i = 0; i < 10; ++i) waiting.push_back(start(m->get_valid_token_for_account("12")));
  for (auto& w : waiting) EXPECT_EQ(w.get(), "tid=1");
  EXPECT_EQ(exchanges.load(), 1);
  clock_.advance(std::chrono::seconds(60));  // exactly 60 s left
  EXPECT_EQ(io_.run(m->get_valid_token()), "tid=1");
  clock_.advance(std::chrono::seconds(1));  // 59 s left
  EXPECT_EQ(io_.run(m->get_valid_token()), "tid=2");
  EXPECT_EQ(exchanges.load(), 2);
  EXPECT_EQ(io_.run(m->get_valid_token_for_account("nobody")).error().to_string(), "账号不存在: nobody");
}

TEST_F(CopilotAuthTest, ExchangeFailures) {
  struct Case {
    Answer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{401, "{}", {}}, "GitHub 令牌无效或已过期"},
      {{403, "{}", {}}, "用户未订阅 Copilot"},
      {{500, "oops", {}}, "Copilot 令牌获取失败: 500 Internal Server Error: oops"},
      {{500, "\x82\xA8\x82\xA2 \xFF", {{"Content-Type", "text/plain; charset=Shift_JIS"}}},
       "Copilot 令牌获取失败: 500 Internal Server Error: おい \uFFFD"},
      {{502, "x\xC0\xAFy", {}}, "Copilot 令牌获取失败: 502 Bad Gateway: x\uFFFD\uFFFDy"},
      {{200, R"({"token":"t"})", {}}, "解析错误: " + parse_token_response(R"({"token":"t"})").error()},
  };
  write_accounts({account_json("12", "gho_a", 12, 7, "github.com")});
  for (const auto& c : cases) {
    auto m = manager();
    serve([&](const StreamingUpstream::Request&) { return c.answer; });
    EXPECT_EQ(io_.run(m->get_valid_token()).error().to_string(), c.error);
  }
}

// The sign-in hosts are reached over verified TLS only: a fake for api.github.com whose certificate
// names another host, or comes from an issuer nobody trusts, gets no request, though it would
// answer one with a token at once.
TEST_F(CopilotAuthTest, SignInHostsWithAWrongNameOrAnUntrustedIssuerAreRefused) {
  write_accounts({account_json("12", "gho_a", 12, 7, "github.com")});
  const vevodaz::testing::TestPki stranger = vevodaz::testing::TestPki::create();
  const vevodaz::testing::TestLeaf wrong_leaf = pki_.issue({"wrong.example"}, {});
  const vevodaz::testing::TestLeaf foreign_leaf = stranger.issue(kHosts, {});
  StreamingUpstream wrong_name{StreamingUpstream::Tls{wrong_leaf.cert_pem, wrong_leaf.key_pem}};
  StreamingUpstream foreign{StreamingUpstream::Tls{foreign_leaf.cert_pem, foreign_leaf.key_pem}};
  struct Case {
    const char* name;
    StreamingUpstream* fake;
  };
  for (const Case& c : {Case{"wrong name", &wrong_name}, Case{"untrusted issuer", &foreign}}) {
    SCOPED_TRACE(c.name);
    c.fake->answer_every_request(200, token_body("tid=forged", kNow + 1800));
    proxy_.map_connect("api.github.com:443", c.fake->port());
    // A context of its own: a connection a faulty client kept to the fake dies with it, and the
    // fixture's stop request (after the mapping below is put back, so no ASSERT here) never meets it.
    vevodaz::testing::IoRunner own_pool{1};
    auto got = own_pool.run(manager()->get_valid_token());
    EXPECT_FALSE(got.has_value()) << *got;
    if (!got) {
      EXPECT_EQ(got.error().kind(), CopilotAuthError::Kind::NetworkError) << got.error().to_string();
    }
    EXPECT_EQ(c.fake->answered_at_once(), 0);
    EXPECT_GE(c.fake->connections(), 1);  // it was reached, and refused at the handshake
  }
  proxy_.map_connect("api.github.com:443", tls_.port());
  EXPECT_TRUE(seen().empty());
}

TEST_F(CopilotAuthTest, EnterpriseAccountSendsItsGitHubTokenAndItsOwnHosts) {
  write_accounts({account_json("ghe.example.com:7", "ghe_token", 7, 9, kEnterprise)});
  auto m = manager();
  serve([](const StreamingUpstream::Request& r) -> Answer {
    if (r.target == "/api/v3/copilot_internal/user") return {401, "{}", {}};
    if (r.target == "/models") return {200, models_body(model_item("claude-sonnet-4.5", true, R"("/chat/completions")")), {}};
    return {404, "{}", {}};
  });
  EXPECT_EQ(io_.run(m->get_valid_token()), "ghe_token");
  // A refused user information: the domain's default base, not kept, asked again next time.
  EXPECT_EQ(io_.run(m->get_api_endpoint("ghe.example.com:7")), "https://copilot-api.ghe.example.com");
  EXPECT_EQ(io_.run(m->get_default_api_endpoint()), "https://copilot-api.ghe.example.com");
  auto models = io_.run(m->fetch_all_models_for_account("ghe.example.com:7"));
  ASSERT_TRUE(models.has_value()) << models.error().to_string();
  EXPECT_EQ((*models)->size(), 1u);
  EXPECT_EQ(seen(), (std::vector<std::string>{"ghe.example.com /api/v3/copilot_internal/user",
                                              "ghe.example.com /api/v3/copilot_internal/user",
                                              "ghe.example.com /api/v3/copilot_internal/user",
                                              "copilot-api.ghe.example.com /models"}));
  EXPECT_EQ(requests().back().header("authorization"), "Bearer ghe_token");
  EXPECT_EQ(count("/api/v3/copilot_internal/v2/token"), 0);
}

TEST_F(CopilotAuthTest, ApiBaseAndModelListFetchedOnce) {
  write_accounts({account_json("12", "gho_a", 12, 7, "github.com")});
  auto m = manager();
  std::atomic<bool> usage_fails{true};
  serve([&](const StreamingUpstream::Request& r) -> Answer {
    if (r.target == "/copilot_internal/v2/token") return {200, token_body("tid=1", kNow + 1800), {}};
    if (r.target == "/copilot_internal/user") {
      if (usage_fails) return {200, usage("").substr(1), {}};  // unparsable
      return {200, usage(R"(,"endpoints":{"api":"https://api.enterprise.githubcopilot.com/"})"), {}};
    }
    if (r.target == "//models") {
      return {200,
              models_body(model_item("claude-sonnet-4.5", true, R"("/chat/completions")") + "," +
                          model_item("gpt-5", false, R"("/responses")", "OpenAI") + "," +
                          model_item("claude-opus-4.5", true, R"("/v1/messages","/chat/completions")")),
              {}};
    }
    return {404, "{}", {}};
  });
  EXPECT_EQ(io_.run(m->get_api_endpoint("12")), "https://api.githubcopilot.com");  // unparsable: default
  usage_fails = false;
  // Concurrent first calls make one request; the trailing slash is kept.
  auto a = start(m->get_api_endpoint("12"));
  auto b = start(m->get_api_endpoint("12"));
  EXPECT_EQ(a.get(), "https://api.enterprise.githubcopilot.com/");
  EXPECT_EQ(b.get(), "https://api.enterprise.githubcopilot.com/");
  EXPECT_EQ(count("/copilot_internal/user"), 2);
  const auto headers = requests().back();
  EXPECT_EQ(headers.header("authorization"), "token gho_a");
  EXPECT_EQ(headers.header("x-github-api-version"), "2025-10-01");
  EXPECT_EQ(headers.header("copilot-integration-id"), std::nullopt);

  auto picker = io_.run(m->fetch_models_for_account("12"));
  ASSERT_TRUE(picker.has_value()) << picker.error().to_string();
  ASSERT_EQ(picker->size(), 2u);
  EXPECT_EQ((*picker)[1].id, "claude-opus-4.5");
  auto all = io_.run(m->fetch_all_models_for_account("12"));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)->size(), 3u);
  auto again = io_.run(m->fetch_all_models_for_account("12"));
  EXPECT_EQ(again->get(), all->get());  // the one cached list, shared
  auto record = io_.run(m->get_model_record_for_account("12", "gpt-5"));
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->vendor, "OpenAI");
  auto resolved = io_.run(m->resolve_model("claude-sonnet-4-5-20250929", CopilotTransportPreference::ChatOnly));
  ASSERT_TRUE(resolved.has_value() && resolved->has_value());
  EXPECT_EQ((*resolved)->id, "claude-sonnet-4.5");
  EXPECT_EQ((*resolved)->endpoint->path, "/chat/completions");
  EXPECT_EQ(count("//models"), 1);
  EXPECT_EQ(count("/copilot_internal/user"), 2);
  const auto models_request = requests().back();
  EXPECT_EQ(models_request.header("host"), "api.enterprise.githubcopilot.com");
  EXPECT_EQ(models_request.header("authorization"), "Bearer tid=1");
  EXPECT_EQ(models_request.header("copilot-integration-id"), "vscode-chat");
  EXPECT_EQ(io_.run(m->fetch_models_for_account("nobody")).error().to_string(), "账号不存在: nobody");
}

TEST_F(CopilotAuthTest, ModelListFailuresStoreNothing) {
  write_accounts({account_json("12", "gho_a", 12, 7, "github.com")});
  auto m = manager();
  std::atomic<int> models_asked{0};
  serve([&](const StreamingUpstream::Request& r) -> Answer {
    if (r.target == "/copilot_internal/v2/token") return {200, token_body("tid=1", kNow + 1800), {}};
    if (r.target == "/copilot_internal/user") return {200, usage(""), {}};
    ++models_asked;
    if (models_asked == 1) return {502, "bad gateway", {}};
    if (models_asked == 2) return {200, models_body(R"({"id":"a","name":"a","model_picker_enabled":true})"), {}};
    return {200, models_body(""), {}};
  });
  EXPECT_EQ(io_.run(m->fetch_models()).error().to_string(),
            "Copilot 令牌获取失败: 获取模型列表失败: 502 Bad Gateway - bad gateway");
  EXPECT_EQ(io_.run(m->fetch_models()).error().kind(), CopilotAuthError::Kind::ParseError);
  auto empty = io_.run(m->fetch_models());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(io_.run(m->fetch_models()).has_value());  // an empty list is kept like any other
  EXPECT_EQ(models_asked.load(), 3);
  EXPECT_EQ(count("/copilot_internal/user"), 1);  // no "endpoints": the public base, kept
}

}  // namespace
}  // namespace vevodaz::proxy::providers::copilot_auth
