/*
 * Tests the usage query end to end against a local fake HTTP server, and the formatting helpers
 * directly. The fixture supplies a fixed clock and an I/O runner; each query gets the fake
 * server's address as its origin, so the setting is not consulted. The query tests cover a full
 * answer, sparse answers and failures, while the last test runs tables of inputs through the pure
 * functions.
 */
#include "engine/services/subscription/codex_usage.h"

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::subscription {
namespace {

using testing::FakeHttpServer;

class CodexUsageQueryTest : public ::testing::Test {
 protected:
  // Blocks until the coroutine has finished and returns its result, so the backend and the clock,
  // both used by reference, outlive the query.
  std::expected<SubscriptionQuota, std::string> ask(const FakeHttpServer& backend,
                                                    std::optional<std::string> account = std::nullopt) {
    return io_.run(query_codex_usage("tok-1", std::move(account), "codex", std::string(kCodexExpiredMessage),
                                     backend.base_url(), &clock_));
  }
  static FakeHttpServer answering(unsigned status, std::string body) {
    // Captures by value because the handler runs after this function has returned and its
    // parameters are gone.
    return FakeHttpServer([status, body](const FakeHttpServer::Request&) {
      return FakeHttpServer::Response{status, {{"Content-Type", "application/json"}}, body};
    });
  }

  // Members are destroyed in reverse order, so the runner goes before the clock its coroutines
  // point to.
  testing::TempHome home_;
  testing::ManualClock clock_;  // 2024-01-01T00:00:00Z
  testing::IoRunner io_{2};
};

// The plan type carries blanks and capitals, the balance is a string and "extra" is a member no
// struct names, so one answer shows that all of these are tolerated.
TEST_F(CodexUsageQueryTest, ReadsTiersPlanAndCredits) {
  FakeHttpServer backend = answering(200, R"({
    "plan_type": " PRO ",
    "rate_limit": {
      "primary_window": {"used_percent": 12.5, "limit_window_seconds": 18000, "reset_at": 1748779200},
      "secondary_window": {"used_percent": 0, "limit_window_seconds": 604800, "reset_at": 1748779200}
    },
    "credits": {"has_credits": true, "unlimited": false, "balance": "12.50"},
    "extra": [1, 2]
  })");
  auto quota = ask(backend, "acct-9");
  ASSERT_TRUE(quota.has_value()) << quota.error();
  EXPECT_TRUE(quota->success);
  EXPECT_EQ(quota->tool, "codex");
  EXPECT_EQ(quota->credential_status, CredentialStatus::Valid);
  // The secondary window sends a reset_at too, but its usage is 0, so the tier must come out
  // without a reset time.
  EXPECT_EQ(quota->tiers, (std::vector<QuotaTier>{{"five_hour", 12.5, "2025-06-01T12:00:00+00:00"},
                                                  {"seven_day", 0.0, std::nullopt}}));
  EXPECT_EQ(quota->plan, std::optional<std::string>("Pro 200"));
  EXPECT_EQ(quota->credit_balance, std::optional<double>(12.5));
  // The fixture clock's 2024-01-01T00:00:00Z in milliseconds: 1704067200 seconds times 1000.
  EXPECT_EQ(quota->queried_at, std::optional<std::int64_t>(1704067200000));
  // What the backend received.
  const auto requests = backend.requests();
  // Exactly one request also shows that the query made no second attempt.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/backend-api/wham/usage");
  EXPECT_EQ(requests[0].header("authorization"), std::optional<std::string>("Bearer tok-1"));
  EXPECT_EQ(requests[0].header("user-agent"), std::optional<std::string>("codex-cli"));
  EXPECT_EQ(requests[0].header("accept"), std::optional<std::string>("application/json"));
  EXPECT_EQ(requests[0].header("chatgpt-account-id"), std::optional<std::string>("acct-9"));
}

// Gaps in a readable answer are no failure: each case must succeed, even the empty object. A
// window without a percentage disappears, and one without a length is named "unknown".
TEST_F(CodexUsageQueryTest, AnswerShapes) {
  struct Case {
    std::string body;
    std::vector<QuotaTier> tiers;
  };
  const std::vector<Case> cases = {
      {R"({})", {}},
      {R"({"rate_limit": {"primary_window": {"limit_window_seconds": 18000}}})", {}},
      {R"({"rate_limit": {"primary_window": {"used_percent": 50}}})", {{"unknown", 50.0, std::nullopt}}},
      {R"({"rate_limit": {"primary_window": {"used_percent": 1, "limit_window_seconds": 7200},
                          "secondary_window": {"used_percent": 2, "limit_window_seconds": 86400}}})",
       {{"2_hour", 1.0, std::nullopt}, {"1_day", 2.0, std::nullopt}}},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that request 0 below belongs to this case.
    FakeHttpServer backend = answering(200, c.body);
    auto quota = ask(backend);
    ASSERT_TRUE(quota.has_value()) << c.body;
    EXPECT_TRUE(quota->success) << c.body;
    EXPECT_EQ(quota->tiers, c.tiers) << c.body;
    EXPECT_FALSE(quota->plan.has_value());
    // No account id was passed, so the header must be absent altogether, not sent empty.
    EXPECT_FALSE(backend.requests().at(0).header("chatgpt-account-id").has_value());
  }
}

// Each table row reached the backend and must therefore come back as an unsuccessful record; the
// expected side of the result is checked first. Only 401 and 403 mark the login expired.
TEST_F(CodexUsageQueryTest, FailureTexts) {
  struct Case {
    unsigned status;
    std::string body;
    CredentialStatus credential;
    // Compared as a prefix, since the parse failures end in the JSON reader's own wording.
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {401, "", CredentialStatus::Expired, "ChatGPT login needs refreshing (HTTP 401 Unauthorized)"},
      {403, "nope", CredentialStatus::Expired, "ChatGPT login needs refreshing (HTTP 403 Forbidden)"},
      {500, "boom", CredentialStatus::Valid, "API error (HTTP 500 Internal Server Error): boom"},
      {429, "slow down", CredentialStatus::Valid, "API error (HTTP 429 Too Many Requests): slow down"},
      {200, "not json", CredentialStatus::Valid, "Failed to parse API response: "},
      {200, R"({"rate_limit": {"primary_window": {"used_percent": "high"}}})", CredentialStatus::Valid,
       "Failed to parse API response: "},
  };
  for (const auto& c : cases) {
    FakeHttpServer backend = answering(c.status, c.body);
    auto quota = ask(backend);
    ASSERT_TRUE(quota.has_value()) << c.status << " " << c.body;
    EXPECT_FALSE(quota->success);
    EXPECT_EQ(quota->credential_status, c.credential) << c.status;
    ASSERT_TRUE(quota->error.has_value());
    EXPECT_TRUE(quota->error->starts_with(c.message_start)) << *quota->error;
    // quota_error stores one message in both fields, so they must be equal.
    EXPECT_EQ(quota->credential_message, quota->error);
    EXPECT_TRUE(quota->tiers.empty());
  }
  // Nothing listening: a network error text, no record.
  std::uint16_t closed_port = 0;
  {
    // The inner scope destroys the server once its port number is saved, which leaves a port with
    // no listener for the next query.
    FakeHttpServer gone = answering(200, "{}");
    closed_port = gone.port();
  }
  // The failed send has no status to build a record from, so the result holds the error text and
  // the expired message "x" goes unused.
  auto sent = io_.run(query_codex_usage("tok", std::nullopt, "codex", "x",
                                        fmt::format("http://127.0.0.1:{}", closed_port), &clock_));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("Network error: ")) << sent.error();
}

// Needs no fixture: these functions take plain values and touch neither server nor clock.
TEST(CodexUsageFormattingTest, TierNamesTimesPlansAndCredits) {
  // The first three lengths have fixed names and the others are divided: 1209600 / 86400 gives
  // "14_day". Zero and -7200 are below a day and so take the hour form.
  const std::vector<std::pair<std::int64_t, std::string>> windows = {
      {18000, "five_hour"}, {604800, "seven_day"}, {2592000, "30_day"}, {7200, "2_hour"},
      {86400, "1_day"},     {0, "0_hour"},         {-7200, "-2_hour"}, {1209600, "14_day"}};
  for (const auto& [seconds, name] : windows) EXPECT_EQ(window_seconds_to_tier_name(seconds), name) << seconds;

  EXPECT_EQ(unix_ts_to_iso(1748779200), std::optional<std::string>("2025-06-01T12:00:00+00:00"));
  // One second before the epoch checks the borrow from the previous day; INT64_MAX checks the
  // range limit.
  EXPECT_EQ(unix_ts_to_iso(-1), std::optional<std::string>("1969-12-31T23:59:59+00:00"));
  EXPECT_EQ(unix_ts_to_iso(INT64_MAX), std::nullopt);

  // Two blanks trim to nothing and give no label, just as "unknown" does. The last row mixes two
  // separators in a type the table does not list.
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> plans = {
      {" PRO ", "Pro 200"},       {"Pro", "Pro 200"},           {"prolite", "Pro 100"},
      {"team", "Business"},       {"business", "Enterprise"},   {"enterprise_plus", "Enterprise"},
      {"enterprise", "Enterprise"}, {"k12_teacher", "K12 Teacher"}, {"edu_plus", "Edu Plus"},
      {"unknown", std::nullopt},  {"  ", std::nullopt},         {"some-new plan", "Some New Plan"}};
  for (const auto& [type, label] : plans) EXPECT_EQ(codex_plan_label(type), label) << type;
  // The upper case of "ß" is the two letters "SS", so a word can grow, and the double underscore
  // must leave a single blank.
  EXPECT_EQ(title_case_words("ßeta__x-y"), "SSeta X Y");

  // The first two rows leave out "unlimited", which then counts as false. The others each break
  // one condition: unlimited credits, a zero or unreadable balance, a flag that is a string, a
  // null balance, or a value that is no object.
  const std::vector<std::pair<std::string_view, std::optional<double>>> credits = {
      {R"({"has_credits": true, "balance": "12.50"})", 12.5},
      {R"({"has_credits": true, "balance": 3})", 3.0},
      {R"({"has_credits": true, "unlimited": true, "balance": 5})", std::nullopt},
      {R"({"has_credits": true, "balance": "0"})", std::nullopt},
      {R"({"has_credits": true, "balance": "abc"})", std::nullopt},
      {R"({"has_credits": "true", "balance": 5})", std::nullopt},
      {R"({"has_credits": true, "balance": null})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [text, balance] : credits) {
    // The parse result is dereferenced unchecked, so every text in the table has to be valid JSON.
    EXPECT_EQ(parse_codex_credits_balance(*formats::json::parse(text)), balance) << text;
  }
}

}  // namespace
}  // namespace vevodaz::services::subscription
