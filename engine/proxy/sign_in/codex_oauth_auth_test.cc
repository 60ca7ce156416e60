#include "engine/proxy/sign_in/codex_oauth_auth.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/base64.h"
#include "engine/formats/url/form_urlencoded.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/codex_auth_test_support.h"
#include "engine/tools/codex_config/managed_marker.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::proxy::providers::codex_oauth_auth {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using vevodaz::testing::FakeHttpServer;
using Kind = CodexOAuthError::Kind;
using codex_config::test_support::id_token_for;

constexpr std::int64_t kNow = 1704067200000;  // the manual clock's start, 2024-01-01T00:00:00Z

std::string jwt(std::string_view payload_json) {
  using formats::text::Base64Alphabet;
  return "eyJhbGciOiJub25lIn0." + formats::text::base64_encode(payload_json, Base64Alphabet::kUrlSafe, false) + ".sig";
}

// An account that is ready for use: provable identity and a workspace.
std::string account_json(std::string_view id, std::string_view refresh, std::int64_t updated = 1000,
                         std::int64_t authenticated = 100) {
  return fmt::format(
      R"({{"account_id":"{}","chatgpt_account_id":"ws-1","refresh_token":"{}","authenticated_at":{},"id_token":"{}","token_updated_at_ms":{}}})",
      id, refresh, authenticated, id_token_for("user-1"), updated);
}

// The token endpoint: answers from a queue (the last one repeats), records what it got.
class TokenEndpoint {
 public:
  TokenEndpoint()
      : server_([this](const FakeHttpServer::Request& r) {
          std::function<void()> hook;
          FakeHttpServer::Response answer;
          {
            std::lock_guard lock(mutex_);
            answer = answers_.size() > 1 ? answers_.front() : answers_.back();
            if (answers_.size() > 1) answers_.erase(answers_.begin());
            hook = std::move(before_answer_);
          }
          if (hook) hook();
          (void)r;
          return answer;
        }) {}
  void answer(std::vector<FakeHttpServer::Response> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }
  void before_next_answer(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    before_answer_ = std::move(hook);
  }
  std::string url() const { return server_.base_url() + "/oauth/token"; }
  std::vector<FakeHttpServer::Request> requests() const { return server_.requests(); }
  std::string refresh_token_sent(std::size_t i) const {
    return formats::url::decode_form_urlencoded(requests().at(i).body).at("refresh_token");
  }

 private:
  std::mutex mutex_;
  std::vector<FakeHttpServer::Response> answers_{{200, {}, R"({"access_token":"at-1","expires_in":3600})"}};
  std::function<void()> before_answer_;
  FakeHttpServer server_;
};

FakeHttpServer::Response json_answer(unsigned status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

class CodexOAuthTest : public vevodaz::testing::TempHomeTest {
 protected:
  fs::path engine_dir() const { return home_.path() / ".vantrel" / "vevodaz"; }
  fs::path store() const { return engine_dir() / "codex_oauth_auth.json"; }
  void write_store(std::string_view text) { home_.write(".vantrel/vevodaz/codex_oauth_auth.json", text); }
  void write_accounts(const std::vector<std::string>& accounts) {
    std::string body;
    for (const auto& a : accounts) {
      auto id = formats::json::parse(a)->as_object().at("account_id").as_string();
      body += fmt::format("{}\"{}\":{}", body.empty() ? "" : ",", std::string_view(id), a);
    }
    write_store(fmt::format(R"({{"version":2,"accounts":{{{}}}}})", body));
  }
  std::shared_ptr<CodexOAuthManager> manager() {
    return CodexOAuthManager::create(engine_dir(), {endpoint_.url(), "client-x", "openid profile email", &clock_});
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return io_.run(std::move(task));
  }
  // Codex's live login of account "acct" (workspace ws-1, person user-1), owned by the account.
  void write_live(std::string_view refresh, std::string_view last_refresh) {
    json::value auth =
        codex_config::test_support::managed_auth("ws-1", "user-1", "live-access", refresh, last_refresh);
    home_.write(".codex/auth.json", formats::json::write_pretty(auth).value());
    ASSERT_TRUE(codex_config::record_codex_managed_oauth_live_auth(auth, "acct").has_value());
  }
  std::optional<std::string> live_bytes() const { return vevodaz::testing::read_file(codex_config::get_codex_auth_path()); }

  vevodaz::testing::ManualClock clock_;
  TokenEndpoint endpoint_;
  vevodaz::testing::IoRunner io_{2};
};

TEST_F(CodexOAuthTest, StoreLoading) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> accounts;
    std::optional<std::string> default_id;
    bool warned;
  };
  const std::string a = R"("a":{"account_id":"a","refresh_token":"r","authenticated_at":200})";
  const std::string b = R"("b":{"account_id":"b","refresh_token":"r","authenticated_at":100})";
  const std::string c = R"("c":{"account_id":"c","refresh_token":"r","authenticated_at":200})";
  const std::vector<Case> cases = {
      {"version 7 still loads", R"({"version":7,"accounts":{)" + a + "}}", {"a"}, "a", false},
      {"nothing at all", "{}", {}, std::nullopt, false},
      {"default kept as stored", R"({"accounts":{)" + a + R"(},"default_account_id":"gone"})", {"a"}, "gone", false},
      {"fallback: newest, then smallest id", R"({"accounts":{)" + b + "," + c + "," + a + "}}", {"a", "b", "c"}, "a",
       false},
      {"trailing comma", R"({"version":2,"accounts":{)" + a + ",}}", {}, std::nullopt, true},
      {"missing refresh token", R"({"accounts":{"a":{"account_id":"a","authenticated_at":1}}})", {}, std::nullopt,
       true},
      {"repeated key", R"({"accounts":{)" + a + R"(},"version":2,"version":2})", {}, std::nullopt, true},
      {"wrong type", R"({"accounts":{"a":{"account_id":"a","refresh_token":7,"authenticated_at":1}}})", {},
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    write_store(c.text);
    vevodaz::testing::LogCapture logs;
    auto m = manager();
    std::vector<std::string> ids;
    for (const auto& [id, account] : m->accounts()) ids.push_back(id);
    EXPECT_EQ(ids, c.accounts) << c.name;
    EXPECT_EQ(m->stored_default(), c.default_id) << c.name;
    int warnings = 0;
    for (const auto& r : logs.records()) {
      if (r.level == spdlog::level::warn && r.message.starts_with("[CodexOAuth] 加载存储失败: 解析错误: ")) ++warnings;
    }
    EXPECT_EQ(warnings, c.warned ? 1 : 0) << c.name;
    EXPECT_EQ(vevodaz::testing::read_file(store()), c.text) << c.name;  // never rewritten by loading
  }
}

TEST_F(CodexOAuthTest, SaveWritesVersionTwoPrettyAndPrivate) {
  write_store(R"({"version":1,"accounts":{"b":{"account_id":"b","refresh_token":"rb","authenticated_at":5},)"
              R"("a":{"account_id":"a","email":"a@x","refresh_token":"ra","authenticated_at":9,"token_updated_at_ms":7}},)"
              R"("default_account_id":"gone"})");
  auto m = manager();
  EXPECT_EQ(run(m->resolve_default_account_id()), "a");
  for (mode_t mask : {mode_t(0), mode_t(077)}) {
    const mode_t before = ::umask(mask);
    auto saved = run(m->save_to_disk());
    ::umask(before);
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
    EXPECT_EQ(vevodaz::testing::read_file(store()),
              "{\n"
              "  \"version\": 2,\n"
              "  \"accounts\": {\n"
              "    \"a\": {\n"
              "      \"account_id\": \"a\",\n"
              "      \"email\": \"a@x\",\n"
              "      \"refresh_token\": \"ra\",\n"
              "      \"authenticated_at\": 9,\n"
              "      \"token_updated_at_ms\": 7\n"
              "    },\n"
              "    \"b\": {\n"
              "      \"account_id\": \"b\",\n"
              "      \"refresh_token\": \"rb\",\n"
              "      \"authenticated_at\": 5,\n"
              "      \"token_updated_at_ms\": 0\n"
              "    }\n"
              "  },\n"
              "  \"default_account_id\": \"a\"\n"
              "}");
    EXPECT_EQ(vevodaz::testing::file_mode(store()), 0600u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(engine_dir())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"codex_oauth_auth.json"});
  }
}

TEST(CodexClaimsTest, JwtClaimsAndAccountMetadata) {
  using formats::text::Base64Alphabet;
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::string> account;
  };
  const std::vector<Case> cases = {
      {"top-level id", jwt(R"({"chatgpt_account_id":"ws-top"})"), "ws-top"},
      {"namespaced claim", jwt(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"ws-ns"}})"), std::nullopt},
      {"two parts", "a." + formats::text::base64_encode(R"({"email":"x"})", Base64Alphabet::kUrlSafe, false), {}},
      {"four parts", jwt(R"({"email":"x"})") + ".x", {}},
      {"padded middle", "h." + formats::text::base64_encode(R"({"a":1})", Base64Alphabet::kUrlSafe, true) + ".s", {}},
      {"wrong claim type", jwt(R"({"chatgpt_account_id":5})"), {}},
      {"not json", "h.bm90IGpzb24.s", {}},
  };
  for (const auto& c : cases) {
    auto claims = parse_jwt_claims(c.token);
    const bool readable = c.name == "top-level id" || c.name == "namespaced claim";
    ASSERT_EQ(claims.has_value(), readable) << c.name;
    if (readable) EXPECT_EQ(claims->chatgpt_account_id, c.account) << c.name;
  }
  EXPECT_EQ(parse_jwt_claims(jwt(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"ws-ns"}})"))
                ->auth->chatgpt_account_id,
            "ws-ns");

  // E-mail from the id token, account id from the access token.
  auto both = extract_account_metadata_from_tokens(jwt(R"({"email":"id@x"})"),
                                                   jwt(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"ws-at"}})"));
  EXPECT_EQ(both, std::make_pair(std::optional<std::string>("ws-at"), std::optional<std::string>("id@x")));
  // The id token's id and e-mail win over the access token's.
  auto id_first = extract_account_metadata_from_tokens(jwt(R"({"chatgpt_account_id":"ws-id","email":"id@x"})"),
                                                       jwt(R"({"chatgpt_account_id":"ws-at","email":"at@x"})"));
  EXPECT_EQ(id_first, std::make_pair(std::optional<std::string>("ws-id"), std::optional<std::string>("id@x")));
}

TEST_F(CodexOAuthTest, RefreshAnswers) {
  struct Case {
    std::string name;
    FakeHttpServer::Response answer;
    std::optional<std::string> error;  // display text; none: success
    bool warned;
  };
  const std::vector<Case> cases = {
      {"invalid_grant", json_answer(400, R"({"error":"invalid_grant"})"), "Refresh Token 失效或已过期", true},
      {"reused, capitals", json_answer(400, R"({"error":{"code":"REFRESH_TOKEN_REUSED"}})"),
       "Refresh Token 失效或已过期", true},
      {"top-level code", json_answer(400, R"({"error":{"message":"m"},"code":"refresh_token_expired"})"),
       "Refresh Token 失效或已过期", true},
      {"401 empty", {401, {}, ""}, "Refresh Token 失效或已过期", true},
      {"403 text", {403, {}, "forbidden"}, "OAuth Token 获取失败: Refresh 失败: 403 Forbidden - forbidden", false},
      // An error body is text in its declared charset, and never carries bytes that are not UTF-8.
      {"400 in GBK", {400, {{"Content-Type", "text/plain; charset=\"GBK\""}}, "\xC4\xE3\xBA\xC3 caf\xE9"},
       "OAuth Token 获取失败: Refresh 失败: 400 Bad Request - 你好 caf\uFFFD", false},
      {"400 in Latin-1", {400, {{"Content-Type", "text/html;Charset=ISO-8859-1"}}, "caf\xE9"},
       "OAuth Token 获取失败: Refresh 失败: 400 Bad Request - café", false},
      {"400 not UTF-8, no charset", {400, {{"Content-Type", "text/plain"}}, "bad \xFF\xC3 end"},
       "OAuth Token 获取失败: Refresh 失败: 400 Bad Request - bad \uFFFD\uFFFD end", false},
      {"400 naming a charset nobody has", {400, {{"Content-Type", "text/plain; charset=../../x"}}, "caf\xE9"},
       "OAuth Token 获取失败: Refresh 失败: 400 Bad Request - caf\uFFFD", false},
      // ICU skips punctuation when it matches names, so "G+B+K" would open GBK: a name that is
      // not written as the registry writes them is not taken, and the bytes stay undecoded.
      {"400 naming GBK with punctuation between its letters",
       {400, {{"Content-Type", "text/plain; charset=G+B+K"}}, "\xC4\xE3\xBA\xC3 caf\xE9"},
       "OAuth Token 获取失败: Refresh 失败: 400 Bad Request - \uFFFD\uFFFD\uFFFD caf\uFFFD", false},
      {"200 without access token", json_answer(200, R"({"expires_in":5})"), "解析错误: missing field `access_token` at line 1 column 16", false},
      {"200 repeated key", json_answer(200, R"({"access_token":"a","access_token":"b"})"),
       "解析错误: duplicate field `access_token` at line 1 column 34", false},
      {"200", json_answer(200, R"({"access_token":"a","other":1})"), std::nullopt, false},
  };
  write_accounts({account_json("acct", "rt-1")});
  auto m = manager();
  for (const auto& c : cases) {
    endpoint_.answer({c.answer});
    vevodaz::testing::LogCapture logs;
    auto got = run(m->refresh_with_token("rt-1"));
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().to_string(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(got->access_token, "a");
    }
    int warnings = 0;
    for (const auto& r : logs.records()) {
      if (r.message.starts_with("[CodexOAuth] refresh token rejected: HTTP ")) ++warnings;
    }
    EXPECT_EQ(warnings, c.warned ? 1 : 0) << c.name;
  }
  const auto sent = endpoint_.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/oauth/token");
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.header("User-Agent"), "vevodaz-codex-oauth");
  EXPECT_EQ(sent.body, "grant_type=refresh_token&refresh_token=rt-1&client_id=client-x&scope=openid+profile+email");
}

TEST_F(CodexOAuthTest, TokenAnswersPastOneMiBAreNotRead) {
  auto answer_of = [](std::size_t size) {
    const std::string head = R"({"access_token":"a","pad":")";
    return json_answer(200, head + std::string(size - head.size() - 2, 'x') + "\"}");
  };
  write_accounts({account_json("acct", "rt-1")});
  auto m = manager();
  endpoint_.answer({answer_of(1 << 20)});
  auto whole = run(m->refresh_with_token("rt-1"));
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(whole->access_token, "a");

  endpoint_.answer({answer_of((1 << 20) + 1)});
  auto refused = run(m->refresh_with_token("rt-1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::ParseError);
  EXPECT_TRUE(refused.error().to_string().starts_with("解析错误: 上游响应体超过大小上限")) << refused.error().to_string();
}

TEST_F(CodexOAuthTest, CachedTokenServedUntilSixtySecondsLeft) {
  EXPECT_FALSE((CachedAccessToken{"t", kNow + 60'000, 0}.is_expiring_soon(kNow)));
  EXPECT_TRUE((CachedAccessToken{"t", kNow + 59'999, 0}.is_expiring_soon(kNow)));
  EXPECT_EQ(compute_expires_at_ms(std::nullopt, kNow), kNow + 3'600'000);
  EXPECT_EQ(compute_expires_at_ms(std::numeric_limits<std::int64_t>::max(), kNow), std::numeric_limits<std::int64_t>::max());

  write_accounts({account_json("acct", "rt-1")});
  auto m = manager();
  endpoint_.answer({json_answer(200, R"({"access_token":"at-1","expires_in":3600})"),
                    json_answer(200, R"({"access_token":"at-2","expires_in":3600})")});
  EXPECT_EQ(run(m->get_valid_token_for_account("acct")), "at-1");
  clock_.advance(std::chrono::milliseconds(3'600'000 - 60'000));  // exactly 60,000 ms left
  EXPECT_EQ(run(m->get_valid_token_for_account("acct")), "at-1");
  EXPECT_EQ(endpoint_.requests().size(), 1u);
  clock_.advance(std::chrono::milliseconds(1));  // 59,999 ms left
  EXPECT_EQ(run(m->get_valid_token_for_account("acct")), "at-2");
  EXPECT_EQ(endpoint_.requests().size(), 2u);
  auto workspace = run(m->chatgpt_account_id_for_account("acct"));
  EXPECT_EQ(workspace, "ws-1");
  EXPECT_EQ(run(m->get_valid_token_for_account("nobody")).error().to_string(), "账号不存在: nobody");
}

TEST_F(CodexOAuthTest, TenWaitersOneRefresh) {
  write_accounts({account_json("acct", "rt-1")});
  auto m = manager();
  endpoint_.answer({json_answer(200, R"({"access_token":"at-9","refresh_token":"rt-2","expires_in":3600})")});
  std::vector<std::future<Outcome<std::string>>> waiting;
  for (int i = 0; i < 10; ++i) {
    waiting.push_back(boost::asio::co_spawn(io_.context(), m->get_valid_token_for_account("acct"), boost::asio::use_future));
  }
  for (auto& w : waiting) EXPECT_EQ(w.get(), "at-9");
  EXPECT_EQ(endpoint_.requests().size(), 1u);
  EXPECT_EQ(m->accounts().at("acct").refresh_token, "rt-2");
  EXPECT_EQ(m->accounts().at("acct").token_updated_at_ms, kNow);
  // The rotated token is in the store file.
  auto reloaded = manager();
  EXPECT_EQ(reloaded->accounts().at("acct").refresh_token, "rt-2");
}

TEST_F(CodexOAuthTest, AnswerToAReplacedRefreshTokenIsDropped) {
  write_accounts({account_json("acct", "rt-1", 1000)});
  auto m = manager();
  // While the request is out, the provider service adopts a newer token from Codex's login.
  endpoint_.before_next_answer([&] {
    CodexManagedLiveRefresh live;
    live.refresh_token = "rt-codex";
    live.last_refresh = "2024-01-01T00:00:00.500Z";
    auto adopted = m->adopt_account_refresh_token_under_lock("acct", live);
    ASSERT_EQ(adopted, RefreshAdoption::Adopted);
  });
  auto got = run(m->get_valid_token_for_account("acct"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "OAuth Token 获取失败: 账号凭据已更新，已丢弃旧刷新响应");
  EXPECT_EQ(m->cached_token("acct"), std::nullopt);
  EXPECT_EQ(m->accounts().at("acct").refresh_token, "rt-codex");
}

TEST_F(CodexOAuthTest, RejectedRefreshAdoptsCodexLoginAndRetriesOnce) {
  // Stored time unknown: the first look at Codex's login cannot tell which side is newer.
  write_accounts({account_json("acct", "rt-old", 0)});
  write_live("rt-new", "2024-01-01T00:00:00Z");
  auto m = manager();
  endpoint_.answer({json_answer(400, R"({"error":"invalid_grant"})"),
                    json_answer(200, R"({"access_token":"at-new","expires_in":3600})")});
  auto got = run(m->get_valid_token_for_account("acct"));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, "at-new");
  ASSERT_EQ(endpoint_.requests().size(), 2u);
  EXPECT_EQ(endpoint_.refresh_token_sent(0), "rt-old");
  EXPECT_EQ(endpoint_.refresh_token_sent(1), "rt-new");
  EXPECT_EQ(m->accounts().at("acct").refresh_token, "rt-new");
  // Codex's login still held the token just used: rewritten with the new access token.
  auto live = formats::json::parse(live_bytes().value()).value();
  EXPECT_EQ(live.at("tokens").at("access_token"), "at-new");
  EXPECT_EQ(live.at("tokens").at("refresh_token"), "rt-new");
  EXPECT_EQ(live.at("last_refresh"), "2024-01-01T00:00:00.000000000Z");
  EXPECT_EQ(vevodaz::testing::file_mode(codex_config::get_codex_auth_path()), 0600u);

  // The same refused token in Codex's login: no second request.
  endpoint_.answer({json_answer(401, "")});
  write_accounts({account_json("acct", "rt-new", 0)});
  write_live("rt-new", "2024-01-01T00:00:00Z");
  auto again = manager();
  EXPECT_EQ(run(again->get_valid_token_for_account("acct")).error().to_string(), "Refresh Token 失效或已过期");
  EXPECT_EQ(endpoint_.requests().size(), 3u);
}

TEST_F(CodexOAuthTest, CodexLoginHoldingAnotherTokenIsLeftAlone) {
  write_accounts({account_json("acct", "rt-1", kNow)});
  write_live("rt-older", "2023-12-31T00:00:00Z");  // older than the stored tokens: refused
  const auto before = live_bytes();
  auto m = manager();
  EXPECT_EQ(run(m->get_valid_token_for_account("acct")), "at-1");
  EXPECT_EQ(endpoint_.refresh_token_sent(0), "rt-1");
  EXPECT_EQ(live_bytes(), before);
}

TEST_F(CodexOAuthTest, AdoptionOutcomes) {
  struct Case {
    std::string name;
    std::int64_t stored_time;
    LiveCredentials live;
    bool forced;
    RefreshTokenAdoption outcome;
    std::string refresh_after;
    std::int64_t time_after;
  };
  const std::string same_id = id_token_for("user-1");
  const std::vector<Case> cases = {
      {"same, time unknown", 0, {"rt-1", std::nullopt, std::nullopt}, false, RefreshTokenAdoption::TimestampUpdated,
       "rt-1", kNow},
      {"same, newer time", 1000, {"rt-1", same_id, 2000}, false, RefreshTokenAdoption::TimestampUpdated, "rt-1", 2000},
      {"same, nothing new", 1000, {"rt-1", "  ", 1000}, false, RefreshTokenAdoption::Unchanged, "rt-1", 1000},
      {"different and newer", 1000, {"rt-2", std::nullopt, 2000}, false, RefreshTokenAdoption::Adopted, "rt-2", 2000},
      {"different and older", 1000, {"rt-2", std::nullopt, 500}, false, RefreshTokenAdoption::RejectedOlder, "rt-1",
       1000},
      {"different, same time", 1000, {"rt-2", std::nullopt, 1000}, false, RefreshTokenAdoption::RejectedUndecidable,
       "rt-1", 1000},
      {"different, no time", 1000, {"rt-2", std::nullopt, std::nullopt}, false,
       RefreshTokenAdoption::RejectedUndecidable, "rt-1", 1000},
      {"different, stored unknown", 0, {"rt-2", std::nullopt, 2000}, false, RefreshTokenAdoption::RejectedUndecidable,
       "rt-1", 0},
      {"forced, not newer, clock behind", kNow + 5000, {"rt-2", std::nullopt, 1000}, true,
       RefreshTokenAdoption::Adopted, "rt-2", kNow + 5001},
  };
  for (const auto& c : cases) {
    write_accounts({account_json("acct", "rt-1", c.stored_time)});
    auto m = manager();
    auto got = run(m->adopt_under_lock("acct", c.live, c.forced));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.outcome) << c.name;
    EXPECT_EQ(m->accounts().at("acct").refresh_token, c.refresh_after) << c.name;
    EXPECT_EQ(m->accounts().at("acct").token_updated_at_ms, c.time_after) << c.name;
    // What changed is in the store; a refusal wrote nothing.
    auto reloaded = manager();
    EXPECT_EQ(reloaded->accounts().at("acct"), m->accounts().at("acct")) << c.name;
  }
  // Only the id token differs and it is newer: adopted, cached token dropped.
  write_accounts({account_json("acct", "rt-1", 1000)});
  auto m = manager();
  EXPECT_EQ(run(m->get_valid_token_for_account("acct")), "at-1");
  ASSERT_TRUE(m->cached_token("acct").has_value());
  const std::int64_t stored = m->accounts().at("acct").token_updated_at_ms;
  auto got = run(m->adopt_under_lock("acct", {"rt-1", id_token_for("user-1b"), stored + 1}, false));
  EXPECT_EQ(got, RefreshTokenAdoption::Adopted);
  EXPECT_EQ(m->cached_token("acct"), std::nullopt);
  EXPECT_EQ(run(m->adopt_under_lock("gone", {"rt-1", std::nullopt, 1}, false)), RefreshTokenAdoption::AccountMissing);
}

TEST_F(CodexOAuthTest, StoreAbsenceChecks) {
  auto m = manager();  // no store file, no accounts
  EXPECT_TRUE(run(m->ensure_absent_from_store("acct")).has_value());
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"version":3,"accounts":{}})", "解析错误: Codex 账号存储版本或账号索引无效"},
      {R"({"version":2,"accounts":{"x":{"account_id":"y","refresh_token":"r","authenticated_at":1}}})",
       "解析错误: Codex 账号存储版本或账号索引无效"},
      {R"({"version":2})", "解析错误: Codex 账号存储缺少有效 accounts 字段"},
      {"[", "解析错误: EOF while parsing a list at line 1 column 1"},
      {R"({"version":1,"accounts":{"acct":{"account_id":"acct","refresh_token":"r","authenticated_at":1}}})",
       "OAuth Token 获取失败: Codex 账号仍在磁盘存储中，请重启应用后重试"},
  };
  for (const auto& c : cases) {
    write_store(c.text);
    auto got = run(m->ensure_absent_from_store("acct"));
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().to_string(), c.error) << c.text;
  }
  write_accounts({account_json("other", "r")});
  auto holding = manager();
  fs::remove(store());
  EXPECT_EQ(run(holding->ensure_absent_from_store("acct")).error().to_string(),
            "OAuth Token 获取失败: Codex 账号存储缺失但内存中仍有账号，请重启应用后重试");
  // Through the tools layer: the same check, as display text.
  EXPECT_EQ(holding->ensure_account_absent_from_store("acct").error(),
            "OAuth Token 获取失败: Codex 账号存储缺失但内存中仍有账号，请重启应用后重试");
}

TEST_F(CodexOAuthTest, ReadinessAndWorkspaceChecks) {
  write_store(R"({"accounts":{"bare":{"account_id":"bare","refresh_token":"r","authenticated_at":1}}})");
  auto m = manager();
  EXPECT_EQ(run(m->get_valid_token_for_account("bare")).error().to_string(),
            "解析错误: 账号 bare 缺少 id_token 中可证明的用户身份或 workspace，请重新认证");
  EXPECT_EQ(run(m->chatgpt_account_id_for_account("bare")).error().to_string(),
            "解析错误: 账号缺少 chatgpt_account_id，请重新认证");
  EXPECT_TRUE(endpoint_.requests().empty());

  // Codex's login of the account names another workspace: refused, nothing sent or written.
  write_accounts({account_json("acct", "rt-1")});
  json::value other = codex_config::test_support::managed_auth("ws-2", "user-1", "a", "rt-9");
  home_.write(".codex/auth.json", formats::json::write_pretty(other).value());
  ASSERT_TRUE(codex_config::record_codex_managed_oauth_live_auth(other, "acct").has_value());
  auto n = manager();
  EXPECT_EQ(run(n->get_valid_token_for_account("acct")).error().to_string(),
            "OAuth Token 获取失败: Codex OAuth 账号 acct 的 workspace 与磁盘凭据不一致，本次操作已取消");
  EXPECT_TRUE(endpoint_.requests().empty());
}

TEST_F(CodexOAuthTest, BundleForTheCodexLogin) {
  write_accounts({account_json("acct", "rt-1", 1000)});
  auto m = manager();
  auto bundle = m->get_valid_token_bundle_for_account("acct");
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  EXPECT_EQ(bundle->access_token, "at-1");
  EXPECT_EQ(bundle->refresh_token, "rt-1");
  EXPECT_EQ(bundle->chatgpt_account_id, "ws-1");
  EXPECT_EQ(bundle->id_token, id_token_for("user-1"));
  EXPECT_EQ(bundle->last_refresh, "2024-01-01T00:00:00.000000000Z");

  // Codex refreshed its login between the token and the bundle's last check.
  endpoint_.answer({json_answer(200, R"({"access_token":"at-2","expires_in":1})")});
  clock_.advance(std::chrono::hours(2));
  auto m2 = manager();
  endpoint_.before_next_answer([&] { write_live("rt-codex", "2024-01-01T03:00:00Z"); });
  auto mixed = m2->get_valid_token_bundle_for_account("acct");
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error(),
            "OAuth Token 获取失败: Codex CLI 账号 acct 的磁盘凭据在准备写入期间已刷新；为避免写入混合 token "
            "bundle，本次操作已取消，请重试");
  EXPECT_EQ(m2->accounts().at("acct").refresh_token, "rt-codex");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::codex_oauth_auth
