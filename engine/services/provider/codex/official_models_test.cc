// The official Codex model list: which login serves, the version choice, the cache with its hour of
// freshness and background refresh, the fallbacks and what each records, and the one request to the
// backend on a loopback fake (redirects off the host are never followed).

#include "engine/services/provider/codex/official_models.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/services/proxy/proxy_service.h"
#include "testing/curl_wake_ups.h"
#include "testing/fake_http_server.h"
#include "testing/held_upstream.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/raw_tcp_fake.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::codex_official_models {
namespace {

namespace json = boost::json;
using ::vevodaz::testing::FakeHttpServer;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// The login key used throughout, "acc-1|sub:user-1", joins the account id with this token's sub,
// so another token here would change the cache keys the tests look up.
constexpr std::string_view kIdToken = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyLTEifQ.sig";  // sub "user-1"

// The default last_refresh lies one day before the manual clock's start, so the login counts as
// fresh. An empty account leaves account_id out of the tokens; a blank one such as "   " is kept,
// which gives two different inputs for a missing identity.
json::value auth(std::string_view account = "acc-1", std::string_view last_refresh = "2023-12-31T00:00:00Z") {
  json::object tokens{{"access_token", "at-1"}, {"id_token", kIdToken}};
  if (!account.empty()) tokens["account_id"] = account;
  return json::object{{"auth_mode", "chatgpt"}, {"tokens", tokens}, {"last_refresh", last_refresh}};
}

// A request deadline no test comes near. With it, what the client's reactor waits for once curl's
// short steps are done is a long wake-up: the connection's 30 s limit, then the deadline.
constexpr std::chrono::milliseconds kLongDeadline = std::chrono::minutes(10);
// A wake-up at least this far ahead is such a long one.
constexpr std::chrono::milliseconds kLongWakeUp = std::chrono::seconds(20);
// How soon a call must return once its answer is in or it is cut short: far longer than any machine
// takes, and well before a long wake-up set just before comes.
constexpr std::chrono::seconds kWellBeforeTheWakeUp(10);

// A call run on a thread of its own, for a test that acts while it runs and then asks whether it
// returned within a bound. A call that did not is left to end on its own, so it must own what it
// uses.
class Running {
 public:
  // The thread gets its own copy of the call and a share of the promise, and never touches this
  // object. A call that outlives it can therefore still report its end.
  explicit Running(std::function<void()> call) : returned_(std::make_shared<std::promise<void>>()) {
    future_ = returned_->get_future();
    thread_ = std::thread([call = std::move(call), returned = returned_] {
      call();
      returned->set_value();
    });
  }
  // A zero bound only polls. Joining a call that has not returned would block the test for as long
  // as the call hangs, and destroying a joinable std::thread ends the program, so an unfinished
  // one is detached.
  ~Running() {
    if (returned(std::chrono::seconds(0))) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool returned(std::chrono::seconds bound = std::chrono::seconds(60)) {
    return future_.wait_for(bound) == std::future_status::ready;
  }

 private:
  std::shared_ptr<std::promise<void>> returned_;
  std::future<void> future_;
  std::thread thread_;
};

// A row needs base_instructions to be accepted: FallbacksAndWhatTheyRecord sends one without them
// and gets InvalidList. Visibility "hide" makes a row that is valid but not listed.
json::value row(std::string_view slug, std::string_view visibility = "list") {
  return json::object{{"slug", slug}, {"visibility", visibility}, {"base_instructions", "be brief"}};
}

TEST(OfficialLoginTest, WhichLoginsServeAndWhyNot) {
  ::vevodaz::testing::ManualClock clock;  // 2024-01-01
  // The spaces around the account id are trimmed before it goes into the key, the same as in
  // account_id.
  auto good = OfficialLogin::of(auth(" acc-1 "), clock);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->key, "acc-1|sub:user-1");
  EXPECT_EQ(good->account_id, "acc-1");
  EXPECT_EQ(good->access_token, "at-1");

  // Twelve days before the clock's date is too old, while the default of one day passes.
  EXPECT_EQ(OfficialLogin::of(auth("acc-1", "2023-12-20T00:00:00Z"), clock).error(), OfficialSkip::Stale);
  EXPECT_EQ(OfficialLogin::of(auth(""), clock).error(), OfficialSkip::MissingIdentity);
  EXPECT_EQ(OfficialLogin::of(auth("   "), clock).error(), OfficialSkip::MissingIdentity);
  // The account id is still there, but without the id token the key has no user part, so the login
  // is refused.
  json::value no_identity = auth();
  no_identity.at("tokens").as_object().erase("id_token");
  EXPECT_EQ(OfficialLogin::of(no_identity, clock).error(), OfficialSkip::MissingIdentity);
  json::value api_key = auth();
  api_key.as_object()["auth_mode"] = "apikey";
  EXPECT_EQ(OfficialLogin::of(api_key, clock).error(), OfficialSkip::NoLogin);
  json::value blank_token = auth();
  // A blank access token counts as no login at all, not as a missing identity.
  blank_token.at("tokens").as_object()["access_token"] = "  ";
  EXPECT_EQ(OfficialLogin::of(blank_token, clock).error(), OfficialSkip::NoLogin);
}

TEST(VersionsTest, UsableVersionsAndTheirOrder) {
  for (const char* v : {"0.41.0", " 1.2 ", "0.41.0-alpha.2", "1+build", "0.0.1"}) EXPECT_TRUE(usable_version(v)) << v;
  // "0.0.0" is well formed but refused, while "0.0.1" above passes. The last case is 65 digits,
  // refused for its length alone.
  for (const std::string v : {std::string(), std::string("0.0.0"), std::string("1..2"), std::string("1.x"),
                              std::string("-beta"), std::string("v1.2"), std::string(65, '1')}) {
    EXPECT_FALSE(usable_version(v)) << v;
  }
  using std::strong_ordering;
  // Number parts compare as numbers, so 10.0 is above 9.0 and alpha.10 above alpha.9. A
  // pre-release is below its release, a shorter version below the same one with more parts, a
  // numeric pre-release part below a word, and text after "+" does not count.
  const struct {
    const char* a;
    const char* b;
    strong_ordering want;
  } order[] = {
      {"0.41.0", "0.41.0-alpha.2", strong_ordering::greater}, {"0.41.0", "0.40.9", strong_ordering::greater},
      {"1.2", "1.2.0", strong_ordering::less},                 {"1.0.0-alpha.10", "1.0.0-alpha.9", strong_ordering::greater},
      {"1.0.0-alpha", "1.0.0-alpha.1", strong_ordering::less}, {"1.0.0-1", "1.0.0-beta", strong_ordering::less},
      {"1.0.0+a", "1.0.0+b", strong_ordering::equal},          {"10.0", "9.0", strong_ordering::greater},
  };
  for (const auto& c : order) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(VersionsTest, ThreadVersionsNewestTwentyOrNothing) {
  ::vevodaz::testing::TempHome home;
  const auto db = home.path() / "state_5.sqlite";
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  std::string sql = "CREATE TABLE threads (id INTEGER, cli_version TEXT, created_at INTEGER);";
  // Row i has version 0.i.0 and created_at i, so of the versions 0.0.0 to 0.24.0 the newest twenty
  // run from 0.24.0 down to 0.5.0.
  for (int i = 0; i < 25; ++i) sql += "INSERT INTO threads VALUES (" + std::to_string(i) + ", '0." + std::to_string(i) + ".0', " + std::to_string(i) + ");";
  // These two are the newest rows. Were the limit of twenty applied before they are filtered out,
  // only eighteen versions would come back.
  sql += "INSERT INTO threads VALUES (99, '', 99); INSERT INTO threads VALUES (98, NULL, 98);";
  ASSERT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  auto got = thread_versions(db);
  ASSERT_EQ(got.size(), 20u) << "empty and NULL versions are not among the twenty";
  EXPECT_EQ(got.front(), "0.24.0");
  EXPECT_EQ(got.back(), "0.5.0");
  // This puts a table of the same name without created_at in place, so the ordering by age cannot
  // work. The result is then an empty list, as it is for a missing file.
  ASSERT_EQ(sqlite3_exec(conn, "CREATE TABLE t2 (cli_version TEXT); DROP TABLE threads; ALTER TABLE t2 RENAME TO threads;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(conn);
  EXPECT_TRUE(thread_versions(db).empty()) << "no created_at column";
  EXPECT_TRUE(thread_versions(home.path() / "missing.sqlite").empty());
}

// An environment whose answers the test sets and whose requests it sees.
class FakeEnv final : public Env {
 public:
  std::optional<std::string> version = "0.41.0";
  std::vector<Fetch> answers;  // taken in order; Failed when they run out
  std::vector<std::optional<std::string>> etags_sent;
  std::expected<std::vector<json::value>, BundledSkip> bundled = std::vector<json::value>{row("built-in")};
  // In seconds, moved by hand. It ends up as fetched_at in the cache, and the hour of freshness is
  // measured against it.
  std::uint64_t clock = 1'000'000;

  std::optional<std::string> client_version() override { return version; }
  // A background refresh calls this from its own thread while the test may be asking for the
  // count, hence the lock. The etag is noted before an answer is chosen, so a request that finds
  // no answer is counted too.
  Fetch fetch(const OfficialLogin&, const std::string&, const std::optional<std::string>& etag) override {
    std::lock_guard lock(mutex);
    etags_sent.push_back(etag);
    if (answers.empty()) return Failed{"no answer"};
    Fetch f = answers.front();
    answers.erase(answers.begin());
    return f;
  }
  std::expected<std::vector<json::value>, BundledSkip> built_in() override { return bundled; }
  subscription::CodexKeychainLogin keychain() override { return subscription::KeychainNoLogin{}; }
  std::uint64_t now() override { return clock; }
  std::size_t fetches() {
    std::lock_guard lock(mutex);
    return etags_sent.size();
  }
  std::mutex mutex;
};

class RowsForSwitchTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // The environment and the resync flag are shared by the whole process, so each test starts with
  // its own environment and a lowered flag.
  void SetUp() override {
    env_ = std::make_shared<FakeEnv>();
    set_env(env_);
    codex_resync_pending().store(false);
  }
  void TearDown() override {
    // A refresh may still be using the fake environment and the temporary home, so it must end
    // before either is taken away.
    wait_for_refreshes();
    set_env(nullptr);
  }
  // Dereferenced unchecked: this holds as long as the defaults of auth() are fresh for clock_,
  // which no test here advances.
  OfficialLogin login() const { return *OfficialLogin::of(auth(), clock_); }
  // A cache file that does not exist reads as JSON null.
  json::value cache() const { return *formats::json::parse(read_file(cache_path()).value_or("null")); }

  ::vevodaz::testing::ManualClock clock_;
  std::shared_ptr<FakeEnv> env_;
};

TEST_F(RowsForSwitchTest, FetchedListIsCachedPrivatelyAndServesTheHour) {
  // The hidden row is part of the result as well: both rows come back, since one listed row is
  // enough for the list to serve.
  env_->answers.push_back(Fresh{{row("gpt-5"), row("hidden", "hide")}, "\"v1\""});
  auto rows = rows_for_switch(login());
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->login, "acc-1|sub:user-1");
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_TRUE(rows->rows[0].as_object().contains("supports_parallel_tool_calls")) << "completed for the catalog";
  EXPECT_EQ(last_source(), ModelListSource(SourceOfficial{}));
  EXPECT_EQ(file_mode(cache_path()), 0600u);
  const json::value entry = cache().at("acc-1|sub:user-1");
  EXPECT_EQ(entry.at("client_version"), "0.41.0");
  EXPECT_EQ(entry.at("etag"), "\"v1\"");
  EXPECT_EQ(entry.at("fetched_at"), 1'000'000);
  EXPECT_FALSE(entry.at("models").at(0).as_object().contains("supports_parallel_tool_calls")) << "stored as sent";

  // 3599 s later the cache serves without a request.
  env_->clock += 3599;
  ASSERT_TRUE(rows_for_switch(login()).has_value());
  // Without this wait, a refresh started by mistake might not have made its request yet when the
  // requests are counted.
  wait_for_refreshes();
  EXPECT_EQ(env_->fetches(), 1u);

  // At 3600 s it still serves, and one background refresh asks with the etag; a 304 moves only the time.
  env_->clock += 1;
  // Queued before the switch, because the refresh may ask for its answer as soon as the switch has
  // started it.
  env_->answers.push_back(NotModified{});
  auto later = rows_for_switch(login());
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->login, "acc-1|sub:user-1");
  wait_for_refreshes();
  ASSERT_EQ(env_->fetches(), 2u);
  EXPECT_EQ(env_->etags_sent[1], "\"v1\"");
  // 1'000'000 + 3599 + 1: the time of the 304, not of the first fetch.
  EXPECT_EQ(cache().at("acc-1|sub:user-1").at("fetched_at"), 1'003'600);
  EXPECT_EQ(cache().at("acc-1|sub:user-1").at("models"), entry.at("models"));
  // The last switch already used the official list and the 304 left it unchanged, so nothing needs
  // to be written again.
  EXPECT_FALSE(codex_resync_pending().load());
}

TEST_F(RowsForSwitchTest, EntryOfAnotherVersionIsReplaced) {
  env_->answers.push_back(Fresh{{row("old")}, std::nullopt});
  ASSERT_TRUE(rows_for_switch(login()).has_value());
  // The entry is still within its hour, but it was fetched for 0.41.0. It does not serve for
  // 0.42.0, so the switch itself waits for a fetch instead of leaving it to the background.
  env_->version = "0.42.0";
  env_->answers.push_back(Fresh{{row("new")}, std::nullopt});
  auto rows = rows_for_switch(login());
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->rows.at(0).at("slug"), "new");
  EXPECT_EQ(env_->etags_sent.at(1), std::nullopt);
  EXPECT_EQ(cache().at("acc-1|sub:user-1").at("client_version"), "0.42.0");
  // An answer without an etag leaves the field out of the entry.
  EXPECT_FALSE(cache().at("acc-1|sub:user-1").as_object().contains("etag"));
}

TEST_F(RowsForSwitchTest, FallbacksAndWhatTheyRecord) {
  // No login: the built-in list, recorded with the reason.
  auto rows = rows_for_switch(std::unexpected(OfficialSkip::Stale));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->login, std::nullopt);
  EXPECT_EQ(rows->rows.at(0).at("slug"), "built-in");
  EXPECT_EQ(last_source(), ModelListSource(SourceBuiltIn{OfficialSkip::Stale}));

  // The version is part of the request, so without one the official list is passed over even with
  // a good login.
  env_->version = std::nullopt;
  ASSERT_TRUE(rows_for_switch(login()).has_value());
  EXPECT_EQ(last_source(), ModelListSource(SourceBuiltIn{OfficialSkip::NoClientVersion}));

  env_->version = "0.41.0";
  env_->answers.push_back(Failed{"HTTP 500 Internal Server Error"});
  ASSERT_TRUE(rows_for_switch(login()).has_value());
  EXPECT_EQ(last_source(), ModelListSource(SourceBuiltIn{OfficialSkip::FetchFailed}));

  // Nothing is cached at this point, so a 304 has no list to confirm and is recorded like a failed
  // fetch.
  env_->answers.push_back(NotModified{});
  ASSERT_TRUE(rows_for_switch(login()).has_value());
  EXPECT_EQ(last_source(), ModelListSource(SourceBuiltIn{OfficialSkip::FetchFailed}));

  // One row without base_instructions spoils the whole list, although the row before it is fine.
  env_->answers.push_back(Fresh{{row("ok"), json::object{{"slug", "no-instructions"}}}, std::nullopt});
  ASSERT_TRUE(rows_for_switch(login()).has_value());
  EXPECT_EQ(last_source(), ModelListSource(SourceBuiltIn{OfficialSkip::InvalidList}));
  EXPECT_FALSE(std::filesystem::exists(cache_path())) << "an invalid list is not cached";

  // Neither list.
  env_->bundled = std::unexpected(BundledSkip::NoCli);
  env_->answers.push_back(Failed{"down"});
  EXPECT_FALSE(rows_for_switch(login()).has_value());
  // When both lists fail, both reasons are recorded: why the official one was skipped and why the
  // built-in one could not stand in.
  EXPECT_EQ(last_source(), ModelListSource(SourceUnavailable{OfficialSkip::FetchFailed, BundledSkip::NoCli}));
  // The built-in list also needs at least one listed row; with hidden rows only it counts as
  // unusable.
  env_->bundled = std::vector<json::value>{row("hidden", "hide")};
  EXPECT_FALSE(rows_for_switch(std::unexpected(OfficialSkip::NoLogin)).has_value());
  EXPECT_EQ(last_source(), ModelListSource(SourceUnavailable{OfficialSkip::NoLogin, BundledSkip::NoUsableModel}));
}

TEST_F(RowsForSwitchTest, ListWithoutListedRowsIsOutdatedEvenWithoutTheBuiltInList) {
  // The row itself is valid, so this is not InvalidList: a list in which no row is listed has a
  // source value of its own, recorded whether or not the built-in list can step in.
  env_->answers.push_back(Fresh{{row("a", "hide")}, std::nullopt});
  env_->bundled = std::unexpected(BundledSkip::NoOutput);
  EXPECT_FALSE(rows_for_switch(login()).has_value());
  EXPECT_EQ(last_source(), ModelListSource(SourceOutdated{}));

  env_->answers.push_back(Fresh{{row("a", "hide")}, std::nullopt});
  env_->bundled = std::vector<json::value>{row("built-in")};
  // An entry for 0.41.0 cannot serve 0.43.0, so this switch takes the queued answer.
  env_->version = "0.43.0";
  auto rows = rows_for_switch(login());
  ASSERT_TRUE(rows.has_value());
  // No login means the rows are the built-in ones, yet the recorded source still says the official
  // list was outdated.
  EXPECT_EQ(rows->login, std::nullopt);
  EXPECT_EQ(last_source(), ModelListSource(SourceOutdated{}));
}

TEST_F(RowsForSwitchTest, RefreshReportsChangesAndRaisesTheBehindFlag) {
  env_->answers.push_back(Fresh{{row("a")}, "\"e1\""});
  // refresh returns whether the models changed, or the error text. A first entry counts as a
  // change and raises the flag, which the exchange below reads and lowers for the next step.
  EXPECT_EQ(refresh(login(), "0.41.0"), true) << "no entry before";
  EXPECT_TRUE(codex_resync_pending().exchange(false));

  // Only the etag differs from the first answer. That is no change to the models, so the result is
  // false.
  env_->answers.push_back(Fresh{{row("a")}, "\"e2\""});
  EXPECT_EQ(refresh(login(), "0.41.0"), false);
  EXPECT_EQ(env_->etags_sent.back(), "\"e1\"");
  EXPECT_FALSE(codex_resync_pending().load()) << "no last source yet, nothing changed";

  (void)rows_for_switch(std::unexpected(OfficialSkip::NoLogin));  // the last switch used the built-in list
  env_->answers.push_back(NotModified{});
  EXPECT_EQ(refresh(login(), "0.41.0"), false);
  // The list itself did not change, but the last switch went out with the built-in rows although
  // an official list is cached. The refresh raises the flag for that alone.
  EXPECT_TRUE(codex_resync_pending().load());

  // An empty list is a successful answer for the fetch but not an acceptable list for refresh. A
  // failed fetch, below, passes its message on as it is.
  env_->answers.push_back(Fresh{{}, std::nullopt});
  EXPECT_EQ(refresh(login(), "0.41.0"), std::unexpected(std::string("官方模型列表不合格")));
  env_->answers.push_back(Failed{"网络错误: down"});
  EXPECT_EQ(refresh(login(), "0.41.0"), std::unexpected(std::string("网络错误: down")));
}

TEST_F(RowsForSwitchTest, UnparsableCacheCountsAsEmpty) {
  // A broken file neither fails the switch nor stays: the fetched list is written in its place.
  home_.write(".vantrel/vevodaz/codex-official-models.json", "{not json");
  env_->answers.push_back(Fresh{{row("a")}, std::nullopt});
  ASSERT_TRUE(rows_for_switch(login()).has_value());
  EXPECT_TRUE(cache().as_object().contains("acc-1|sub:user-1"));
}

// ---- the request ----

class FetchTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // Key, access token and account id, in this order; the last two become the request's headers.
  OfficialLogin login_{"acc-1|sub:user-1", "at-1", "acc-1"};
};

TEST_F(FetchTest, FreshAnswerWithItsHeadersAndEtag) {
  FakeHttpServer backend([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"ETag", "\"abc\""}}, R"({"models":[{"slug":"gpt-5"},{"slug":"o3"}]})"};
  });
  // The space in the version shows that the query is escaped: "0.41.0 beta" is sent as
  // "0.41.0%20beta".
  Fetch got = fetch_models(backend.base_url(), login_, "0.41.0 beta", std::nullopt);
  // The streamed message is evaluated only when the assertion fails, so std::get<Failed> does not
  // throw on a Fresh answer.
  ASSERT_TRUE(std::holds_alternative<Fresh>(got)) << std::get<Failed>(got).message;
  EXPECT_EQ(std::get<Fresh>(got).models.size(), 2u);
  EXPECT_EQ(std::get<Fresh>(got).etag, "\"abc\"");
  const auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/backend-api/codex/models?client_version=0.41.0%20beta");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer at-1");
  EXPECT_EQ(seen[0].header("ChatGPT-Account-Id"), "acc-1");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("If-None-Match"), std::nullopt);
}

TEST_F(FetchTest, AnswersThatAreNotAFreshList) {
  struct Case {
    const char* name;
    FakeHttpServer::Response answer;
    std::string want;  // "" for NotModified
  };
  // The last body is one byte over 16 MiB, 16,777,217 bytes, so it goes past the limit by the
  // least possible amount.
  const Case cases[] = {
      {"not modified", {304, {}, ""}, ""},
      {"unauthorized", {401, {}, "no"}, "HTTP 401 Unauthorized"},
      {"not JSON", {200, {}, "<html>"}, "响应里没有 models"},
      {"models not an array", {200, {}, R"({"models":{}})"}, "响应里没有 models"},
      {"too big", {200, {}, std::string(16 * 1024 * 1024 + 1, ' ')}, "响应过大"},
  };
  for (const auto& c : cases) {
    // Each case has its own server, so at(0) below is the request of this case. The server also
    // ends before the answer it refers to.
    FakeHttpServer backend([&](const FakeHttpServer::Request&) { return c.answer; });
    Fetch got = fetch_models(backend.base_url(), login_, "0.41.0", "\"e1\"");
    if (c.want.empty()) {
      EXPECT_TRUE(std::holds_alternative<NotModified>(got)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<Failed>(got)) << c.name;
      EXPECT_EQ(std::get<Failed>(got).message, c.want) << c.name;
    }
    EXPECT_EQ(backend.requests().at(0).header("If-None-Match"), "\"e1\"") << c.name;
  }
}

TEST_F(FetchTest, EmptyListAndAnEtagOutsideAsciiStillFresh) {
  FakeHttpServer backend([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"ETag", "\"caf\xc3\xa9\""}}, R"({"models":[]})"};
  });
  Fetch got = fetch_models(backend.base_url(), login_, "0.41.0", std::nullopt);
  // The fetch asks only that models is an array; whether the list is good enough is decided by its
  // callers. An etag with bytes outside ASCII is dropped without failing the answer.
  ASSERT_TRUE(std::holds_alternative<Fresh>(got));
  EXPECT_TRUE(std::get<Fresh>(got).models.empty());
  EXPECT_EQ(std::get<Fresh>(got).etag, std::nullopt);
}

// The fetch returns as the answer comes in, also when the client's reactor already waits for a long
// wake-up by then (a backend slower than curl's first short steps).
TEST_F(FetchTest, ALateAnswerIsReturnedAsItComesIn) {
  ::vevodaz::testing::HeldUpstream backend;
  ::vevodaz::testing::CurlWakeUps wake_ups(kLongWakeUp);
  // Shared with the thread, and the origin and login are copied into it, because a fetch that does
  // not return in time outlives this test's locals.
  auto got = std::make_shared<Fetch>(Failed{"not returned"});
  Running fetch([origin = backend.base_url(), login = login_, got] {
    *got = fetch_models(origin, login, "0.41.0", std::nullopt, kLongDeadline);
  });
  backend.wait_for_request();
  ASSERT_TRUE(wake_ups.wait()) << "the client never set a long wake-up";
  // The answer is held back until a wake-up at least 20 s ahead is set. A return within the 10 s
  // allowed below can then only come from the answer itself.
  backend.answer(::vevodaz::testing::http_answer(200, R"({"models":[{"slug":"gpt-5"}]})"));
  ASSERT_TRUE(fetch.returned(kWellBeforeTheWakeUp)) << "the fetch waited for the client's wake-up after the answer";
  ASSERT_TRUE(std::holds_alternative<Fresh>(*got)) << std::get<Failed>(*got).message;
  EXPECT_EQ(std::get<Fresh>(*got).models.size(), 1u);
}

TEST_F(FetchTest, RedirectToAnotherHostIsNotFollowed) {
  FakeHttpServer elsewhere([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {}, R"({"models":[{"slug":"stolen"}]})"};
  });
  const std::string target = "http://localhost:" + std::to_string(elsewhere.port()) + "/collect";
  // The Location here is only a path, so the redirect stays on this server, and the slug
  // "same-host" proves that the second request was made.
  FakeHttpServer backend([&](const FakeHttpServer::Request& req) {
    if (req.target.starts_with("/moved")) return FakeHttpServer::Response{200, {}, R"({"models":[{"slug":"same-host"}]})"};
    if (req.target.starts_with("/backend-api")) return FakeHttpServer::Response{302, {{"Location", "/moved"}}, ""};
    return FakeHttpServer::Response{404, {}, ""};
  });
  // A redirect on the backend host is followed.
  Fetch same = fetch_models(backend.base_url(), login_, "0.41.0", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Fresh>(same));
  EXPECT_EQ(std::get<Fresh>(same).models.at(0).at("slug"), "same-host");

  FakeHttpServer redirecting([&](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{307, {{"Location", target}}, ""};
  });
  Fetch got = fetch_models(redirecting.base_url(), login_, "0.41.0", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Failed>(got));
  // The failure names the full address the request was sent on to, path included.
  EXPECT_EQ(std::get<Failed>(got).message, "被重定向到 " + target);
  EXPECT_TRUE(elsewhere.requests().empty()) << "the other host received nothing";
}

// ---- the engine's shutdown ----

// The backend at `origin`, through the real request with a long deadline.
class BackendEnv final : public Env {
 public:
  explicit BackendEnv(std::string origin) : origin_(std::move(origin)) {}
  std::optional<std::string> client_version() override { return std::string("0.41.0"); }
  Fetch fetch(const OfficialLogin& login, const std::string& client_version,
              const std::optional<std::string>& etag) override {
    // With a deadline of ten minutes, a fetch that ends quickly after a shutdown was cancelled and
    // did not time out.
    return fetch_models(origin_, login, client_version, etag, kLongDeadline);
  }
  std::expected<std::vector<json::value>, BundledSkip> built_in() override {
    // No built-in list exists here, so a switch that returns rows got them from the cache.
    return std::unexpected(BundledSkip::NoCli);
  }
  subscription::CodexKeychainLogin keychain() override { return subscription::KeychainNoLogin{}; }
  // Far more than an hour after the 1000 in kOldList, so a switch finds the list old and wants a
  // refresh.
  std::uint64_t now() override { return 2'000'000'000; }

 private:
  std::string origin_;
};

class RefreshShutdownTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void TearDown() override {
    // A running refresh could still use the environment or raise the flag, so it has to end before
    // both are reset.
    wait_for_refreshes();
    set_env(nullptr);
    codex_resync_pending().store(false);
  }
};

// Its key and version match the login and environments below, and its one row is listed and
// complete. It therefore serves at once despite its age, and the only fetch is the one in the
// background.
constexpr std::string_view kOldList =
    R"({"acc-1|sub:user-1":{"client_version":"0.41.0","models":[{"slug":"gpt-5","visibility":"list",)"
    R"("base_instructions":"be brief"}],"fetched_at":1000}})";

// The shutdown returns while the backend still holds the answer: the refresh's fetch was cut short,
// not waited out, its connection closed, and nothing it would have received is stored. So too when
// the shutdown comes once the client already waits for a long wake-up.
TEST_F(RefreshShutdownTest, ShutdownCutsAHeldFetchShort) {
  for (const bool client_waits_long : {false, true}) {
    SCOPED_TRACE(client_waits_long ? "shutdown once the client waits for a long wake-up" : "shutdown at once");
    // Written anew in each round, so both start from the same old list.
    home_.write(".vantrel/vevodaz/codex-official-models.json", kOldList);
    ::vevodaz::testing::HeldUpstream backend;
    ::vevodaz::testing::CurlWakeUps wake_ups(kLongWakeUp);
    set_env(std::make_shared<BackendEnv>(backend.base_url()));
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    auto service = services::proxy::ProxyService::create(*db);
    ::vevodaz::testing::LogCapture logs;

    ASSERT_TRUE(rows_for_switch(OfficialLogin{"acc-1|sub:user-1", "at-1", "acc-1"}).has_value());
    // Waiting for the request makes sure that the fetch is under way when the shutdown comes.
    EXPECT_NE(backend.wait_for_request().find("GET /backend-api/codex/models?client_version=0.41.0 "),
              std::string::npos);
    if (client_waits_long) {
      ASSERT_TRUE(wake_ups.wait()) << "the client never set a long wake-up";
    }
    // The service is captured by value because a shutdown that hangs is detached and would still
    // need it.
    Running shutdown([service] { service->shutdown_tasks(); });
    ASSERT_TRUE(shutdown.returned(kWellBeforeTheWakeUp)) << "the shutdown waited for the client's wake-up";
    // Sent only after the shutdown has returned. A refresh that was still listening would store
    // gpt-6 over the old list.
    backend.answer(::vevodaz::testing::http_answer(
        200, R"({"models":[{"slug":"gpt-6","visibility":"list","base_instructions":"be brief"}]})"));
    backend.wait_for_close();
    // A late write must have happened before the file is compared, or it would go unseen.
    wait_for_refreshes();
    EXPECT_EQ(read_file(cache_path()), std::string(kOldList)) << "the refresh took the answer sent after the shutdown";
    EXPECT_EQ(logs.count("codex_official_models", spdlog::level::warn, "后台刷新 Codex 官方模型列表失败: 拉取已取消"), 1);
    EXPECT_FALSE(codex_resync_pending().load());
  }
}

// The backend at `origin` for a refresh's first fetch, which then waits until the test lets it go;
// every later fetch fails at once. Counts the fetches, and notes the step at which the first ended.
class HeldRefreshEnv final : public Env {
 public:
  // The step counter is held by reference, so the caller must keep it alive until the refreshes
  // have ended.
  HeldRefreshEnv(std::string origin, std::atomic<int>& steps) : origin_(std::move(origin)), steps_(steps) {}
  std::optional<std::string> client_version() override { return std::string("0.41.0"); }
  Fetch fetch(const OfficialLogin& login, const std::string& client_version,
              const std::optional<std::string>& etag) override {
    // The counter lets only the first call through to the backend, and also counts the calls that
    // fail here.
    if (fetches_.fetch_add(1) > 0) return Failed{"no answer"};
    Fetch got = fetch_models(origin_, login, client_version, etag, kLongDeadline);
    std::unique_lock lock(mutex_);
    fetched_ = true;
    changed_.notify_all();
    // Waiting releases the mutex, so let_go can take it. One condition variable serves both waits,
    // each with its own flag, so a signal given before the wait began is not lost.
    changed_.wait(lock, [this] { return let_go_; });
    // Taken after being let go and before returning, so a shutdown that waits for this refresh
    // must draw a higher number.
    ended_at_ = ++steps_;
    return got;
  }
  std::expected<std::vector<json::value>, BundledSkip> built_in() override {
    return std::unexpected(BundledSkip::NoCli);
  }
  subscription::CodexKeychainLogin keychain() override { return subscription::KeychainNoLogin{}; }
  std::uint64_t now() override { return 2'000'000'000; }

  // Blocks until the first fetch has returned (and waits to be let go).
  void wait_until_fetched() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return fetched_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }
  int fetches() const { return fetches_.load(); }
  int ended_at() const { return ended_at_.load(); }

 private:
  std::string origin_;
  std::atomic<int>& steps_;
  std::atomic<int> fetches_{0};
  std::atomic<int> ended_at_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool fetched_ = false;
  bool let_go_ = false;
};

// The shutdown returns only once the refreshes it stopped have ended, and while it waits for them a
// switch that finds the list old starts none; after it, refreshes start again. The refresh here
// holds the shutdown up after its fetch was cut short, until the test has made that switch.
TEST_F(RefreshShutdownTest, TheShutdownJoinsItsRefreshesAndStartsNoneMeanwhile) {
  home_.write(".vantrel/vevodaz/codex-official-models.json", kOldList);
  const OfficialLogin login{"acc-1|sub:user-1", "at-1", "acc-1"};
  ::vevodaz::testing::HeldUpstream backend;
  std::atomic<int> steps{0};
  auto env = std::make_shared<HeldRefreshEnv>(backend.base_url(), steps);
  set_env(env);
  auto db = database::Database::init();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto service = services::proxy::ProxyService::create(*db);

  ASSERT_TRUE(rows_for_switch(login).has_value());
  static_cast<void>(backend.wait_for_request());
  int shutdown_returned_at = 0;
  // shutdown_returned_at can be a plain int because it is read only after the join.
  std::thread shutdown([&] {
    service->shutdown_tasks();
    shutdown_returned_at = ++steps;
  });
  // Cut short: the shutdown has stopped the refreshes and taken their threads.
  env->wait_until_fetched();
  // The list is still old, so at any other time this switch would start a refresh. The result is
  // checked later: a failed ASSERT here would leave with the thread still joinable and the fetch
  // never let go.
  const bool switched = rows_for_switch(login).has_value();
  env->let_go();
  shutdown.join();
  // Gives a refresh started by mistake the time to show up in the count.
  wait_for_refreshes();
  EXPECT_TRUE(switched);
  EXPECT_EQ(env->fetches(), 1) << "a refresh started while the shutdown waited for the refreshes";
  EXPECT_GT(env->ended_at(), 0);
  // In the expected run the refresh takes step 1 and the shutdown step 2.
  EXPECT_LT(env->ended_at(), shutdown_returned_at) << "the shutdown returned before its refresh ended";

  // The fetch that was cut short stored nothing, so the list is still old and this switch starts a
  // refresh. Its fetch fails at once, but it brings the count to 2.
  ASSERT_TRUE(rows_for_switch(login).has_value());
  wait_for_refreshes();
  EXPECT_EQ(env->fetches(), 2) << "no refresh started after the shutdown";
}

}  // namespace
}  // namespace vevodaz::services::provider::codex_official_models
