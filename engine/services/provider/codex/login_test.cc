#include "engine/services/provider/codex/login.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/config.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/base64.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::codex_login {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using formats::text::Base64Alphabet;

json::value parse(std::string_view text) { return formats::json::parse(text).value(); }
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

std::string b64url(std::string_view bytes) { return formats::text::base64_encode(bytes, Base64Alphabet::kUrlSafe, false); }

// An unsigned JWT with the given payload.
std::string jwt(std::string_view payload) {
  return b64url(R"({"alg":"RS256"})") + "." + b64url(payload) + ".sig";
}

// A ChatGPT login as Codex writes it.
json::value chatgpt(std::string_view sub, std::string_view account, std::string_view access = "at") {
  json::object tokens;
  if (!sub.empty()) tokens["id_token"] = jwt(fmt::format(R"({{"sub":"{}"}})", sub));
  tokens["access_token"] = access;
  tokens["refresh_token"] = "rt";
  if (!account.empty()) tokens["account_id"] = account;
  json::object auth;
  auth["auth_mode"] = "chatgpt";
  auth["tokens"] = std::move(tokens);
  return auth;
}

json::value key_only(std::string_view key) {
  json::object auth;
  auth["OPENAI_API_KEY"] = key;
  return auth;
}

std::string action_text(const AuthAction& a) {
  if (const auto* w = std::get_if<AuthAction::Write>(&a.value)) return "write " + compact(w->auth);
  if (std::holds_alternative<AuthAction::Remove>(a.value)) return "remove";
  return "keep";
}

LoginStash persisted(LoginStash s) {
  s.persisted = true;
  return s;
}

TEST(CodexLoginIdentity, Forms) {
  struct Case {
    std::string name;
    json::value auth;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"user and account, account trimmed", chatgpt("abc", "  acct-1 "), "sub:abc|account:acct-1"},
      {"account without id token", chatgpt("", "acct-1"), "account:acct-1"},
      {"user with a blank account", chatgpt("abc", "   "), "sub:abc"},
      {"subject trimmed", chatgpt(" abc ", ""), "sub:abc"},
      {"api key only", key_only(" sk-1 "), "api-key"},
      {"blank api key", key_only("  "), "unknown"},
      {"empty object", json::object(), "unknown"},
      {"not an object", json::value(nullptr), "unknown"},
      {"unreadable id token", parse(R"({"tokens":{"id_token":"a.b"}})"), "unknown"},
      {"account id not a string", parse(R"({"tokens":{"account_id":5},"OPENAI_API_KEY":"k"})"), "api-key"},
  };
  for (const auto& c : cases) EXPECT_EQ(identity(c.auth), c.expected) << c.name;
}

TEST(CodexLoginIdentity, OfficialLoginRequirement) {
  // SHA-256 of "sk-1".
  EXPECT_EQ(official_login_requirement(key_only("  sk-1 ")),
            "api-key:0f2c10bf3d128c719c6bfa4ecbae94b7fceebaea6e4438fef38a90e5acc326f3");
  json::value both = chatgpt("abc", "acct");
  both.as_object()["OPENAI_API_KEY"] = "sk-1";
  EXPECT_EQ(official_login_requirement(both), "sub:abc|account:acct");
  EXPECT_EQ(official_login_requirement(json::object()), std::nullopt);
  EXPECT_EQ(official_login_requirement(parse(R"({"auth_mode":"chatgpt","OPENAI_API_KEY":" "})")), std::nullopt);
}

TEST(CodexLoginStash, PutAndTake) {
  LoginStash s;
  s.put(chatgpt("abc", "acct", "old"));
  s.put(key_only("sk-9"));
  s.put(chatgpt("abc", "acct", "new"));  // same identity: replaced, and it is last again
  EXPECT_EQ(s.last, "sub:abc|account:acct");
  ASSERT_EQ(s.logins.size(), 2U);
  EXPECT_EQ(s.logins.at("sub:abc|account:acct").at_pointer("/tokens/access_token"), "new");

  EXPECT_EQ(s.take("missing"), std::nullopt);
  EXPECT_EQ(s.last, "sub:abc|account:acct");
  EXPECT_TRUE(s.take("api-key").has_value());
  EXPECT_EQ(s.last, "sub:abc|account:acct");  // another key: last stays
  EXPECT_TRUE(s.take("sub:abc|account:acct").has_value());
  EXPECT_EQ(s.last, std::nullopt);
  EXPECT_TRUE(s.logins.empty());
}

TEST(CodexLoginStash, SeededFromRows) {
  const std::vector<json::value> rows = {chatgpt("a", "1", "first"), key_only("sk"), chatgpt("a", "1", "second"),
                                         chatgpt("b", "")};
  LoginStash s = LoginStash::seeded_from_rows(rows);
  EXPECT_EQ(s.version, 1U);
  EXPECT_FALSE(s.persisted);
  EXPECT_EQ(s.last, std::nullopt);
  ASSERT_EQ(s.logins.size(), 2U);  // the key-only row carries no credential login
  EXPECT_EQ(s.logins.at("sub:a|account:1").at_pointer("/tokens/access_token"), "first");
  EXPECT_TRUE(s.logins.contains("sub:b"));
}

TEST(CodexLoginStash, Upgraded) {
  LoginStash old;
  old.version = 0;
  old.persisted = true;
  old.logins["legacy-1"] = chatgpt("a", "1", "older");
  old.logins["legacy-2"] = chatgpt("a", "1", "newer");  // same identity, later in key order: wins
  old.logins["legacy-3"] = chatgpt("c", "");
  old.last = "legacy-3";

  const std::vector<json::value> rows = {
      chatgpt("a", "2"),  // user a is known: added
      chatgpt("z", "9"),  // user z is known nowhere: not added
      chatgpt("d", ""),   // the live login itself: not added
      chatgpt("a", "1", "row"),  // identity present already: the stash's copy stays
  };
  const std::optional<json::value> live = chatgpt("d", "");
  LoginStash up = LoginStash::upgraded(old, rows, live);
  EXPECT_EQ(up.version, 1U);
  EXPECT_FALSE(up.persisted);
  EXPECT_EQ(up.last, "sub:c");
  std::vector<std::string> keys;
  for (const auto& [k, v] : up.logins) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sub:a|account:1", "sub:a|account:2", "sub:c"}));
  EXPECT_EQ(up.logins.at("sub:a|account:1").at_pointer("/tokens/access_token"), "newer");

  // The live login's own user makes its other rows known.
  const std::vector<json::value> d_rows = {chatgpt("d", "ws")};
  EXPECT_TRUE(LoginStash::upgraded(LoginStash{}, d_rows, live).logins.contains("sub:d|account:ws"));

  old.last = "gone";
  EXPECT_EQ(LoginStash::upgraded(old, {}, std::nullopt).last, std::nullopt);
}

TEST(CodexLoginExpiry, Table) {
  auto with_access = [](std::string token) {
    json::object tokens;
    tokens["access_token"] = std::move(token);
    json::object auth;
    auth["tokens"] = std::move(tokens);
    return json::value(std::move(auth));
  };
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::string name;
    json::value auth;
    bool expired;
  };
  const std::vector<Case> cases = {
      {"exp equal to now", with_access(jwt(R"({"exp":1700000000})")), true},
      {"exp in the past", with_access(jwt(R"({"exp":-5})")), true},
      {"exp one second later", with_access(jwt(R"({"exp":1700000001})")), false},
      {"padding stripped", with_access("h." + b64url(R"({"exp":1})") + "=="), true},
      {"two segments are enough", with_access("h." + b64url(R"({"exp":1})")), true},
      {"no second segment", with_access("token"), false},
      {"not base64url", with_access("h.!!!.s"), false},
      {"not JSON", with_access("h." + b64url("exp") + ".s"), false},
      {"exp missing", with_access(jwt(R"({"sub":"a"})")), false},
      {"exp a float", with_access(jwt(R"({"exp":1.5})")), false},
      {"exp a string", with_access(jwt(R"({"exp":"1"})")), false},
      {"exp above the signed range", with_access(jwt(R"({"exp":9223372036854775808})")), false},
      {"no token", json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(access_token_expired(c.auth, now), c.expired) << c.name;
}

TEST(CodexLoginPlan, Switches) {
  const json::value user = chatgpt("u", "w");          // a login the user made in Codex
  const json::value other = chatgpt("o", "w");         // another person's login, stashed earlier
  const std::string user_id = "sub:u|account:w";
  const std::string other_id = "sub:o|account:w";
  LoginStash with_other;
  with_other.put(other);
  with_other = persisted(with_other);

  struct Case {
    std::string name;
    LoginPlanInput input;
    std::string action;
    std::optional<std::vector<std::string>> stash_keys;  // none: the stash stays untouched
    std::optional<std::string> stash_last;
    bool has_openai_account;
  };
  std::vector<Case> cases;
  cases.push_back({"non-official over a ChatGPT login stashes it and removes the file",
                   {.stash = persisted({}), .kind = {AuthWrite::NonOfficial{}}, .live_auth = user},
                   "remove", std::vector<std::string>{user_id}, user_id, false});
  cases.push_back({"non-official asked to keep the login keeps it and stashes nothing",
                   {.stash = persisted({}), .kind = {AuthWrite::NonOfficial{}}, .keep_or_restore = true, .live_auth = user},
                   "keep", std::nullopt, std::nullopt, true});
  cases.push_back({"non-official over a key the engine wrote removes it",
                   {.stash = persisted({}), .kind = {AuthWrite::NonOfficial{}}, .provider_keys = {"sk-ours"},
                    .live_auth = key_only(" sk-ours ")},
                   "remove", std::nullopt, std::nullopt, false});
  cases.push_back({"non-official over the user's own key stashes it as api-key",
                   {.stash = persisted({}), .kind = {AuthWrite::NonOfficial{}}, .provider_keys = {"sk-ours"},
                    .live_auth = key_only("sk-theirs")},
                   "remove", std::vector<std::string>{"api-key"}, "api-key", false});
  cases.push_back({"non-official without a file keeps nothing to keep",
                   {.stash = persisted({}), .kind = {AuthWrite::NonOfficial{}}}, "keep", std::nullopt, std::nullopt, false});
  cases.push_back({"non-official over the managed file removes it, stashing nothing",
                   {.stash = persisted({}), .kind = {AuthWrite::NonOfficial{}}, .live_auth = user, .live_is_managed = true},
                   "remove", std::nullopt, std::nullopt, false});
  cases.push_back({"official with an empty stored auth writes the last login back",
                   {.stash = with_other, .kind = {AuthWrite::Official{json::object()}}},
                   "write " + compact(other), std::vector<std::string>{}, std::nullopt, true});
  cases.push_back({"official whose login is stashed swaps it with the user's",
                   {.stash = with_other, .kind = {AuthWrite::Official{other}}, .live_auth = user},
                   "write " + compact(other), std::vector<std::string>{user_id}, user_id, true});
  cases.push_back({"official with the same person's login keeps the file",
                   {.stash = with_other, .kind = {AuthWrite::Official{chatgpt("u", "w", "stored")}}, .live_auth = user},
                   "keep", std::nullopt, std::nullopt, true});
  cases.push_back({"official key-only auth is written, the user's login stashed",
                   {.stash = persisted({}), .kind = {AuthWrite::Official{key_only("sk-off")}}, .live_auth = user},
                   "write " + compact(key_only("sk-off")), std::vector<std::string>{user_id}, user_id, true});
  cases.push_back({"official whose login is not stashed removes the engine's key",
                   {.stash = persisted({}), .kind = {AuthWrite::Official{other}}, .provider_keys = {"sk-ours"},
                    .live_auth = key_only("sk-ours")},
                   "remove", std::nullopt, std::nullopt, false});
  cases.push_back({"managed stashes the user's login and writes the account's",
                   {.stash = persisted({}), .kind = {AuthWrite::Managed{other}}, .live_auth = user},
                   "write " + compact(other), std::vector<std::string>{user_id}, user_id, true});
  cases.push_back({"leaving the outgoing official login forgets it",
                   {.stash = with_other, .kind = {AuthWrite::NonOfficial{}}, .outgoing_official_auth = other},
                   "keep", std::vector<std::string>{}, std::nullopt, false});
  cases.push_back({"an outgoing official key-only auth forgets the last login",
                   {.stash = with_other, .kind = {AuthWrite::LeaveAlone{}}, .outgoing_official_auth = key_only("k")},
                   "keep", std::vector<std::string>{}, std::nullopt, false});
  cases.push_back({"the outgoing login stays while the file holds the user's",
                   {.stash = with_other, .kind = {AuthWrite::LeaveAlone{}}, .live_auth = user,
                    .outgoing_official_auth = other},
                   "keep", std::nullopt, std::nullopt, true});
  cases.push_back({"leave-alone over the managed file removes it",
                   {.stash = with_other, .kind = {AuthWrite::LeaveAlone{}}, .live_auth = user, .live_is_managed = true},
                   "remove", std::nullopt, std::nullopt, false});

  for (auto& c : cases) {
    AuthPlan p = plan(c.input);
    EXPECT_EQ(action_text(p.auth), c.action) << c.name;
    EXPECT_EQ(p.has_openai_account, c.has_openai_account) << c.name;
    ASSERT_EQ(p.stash.has_value(), c.stash_keys.has_value()) << c.name;
    if (!p.stash) continue;
    EXPECT_TRUE(p.stash->persisted) << c.name;
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.stash->logins) keys.push_back(k);
    EXPECT_EQ(keys, *c.stash_keys) << c.name;
    EXPECT_EQ(p.stash->last, c.stash_last) << c.name;
  }
}

TEST(CodexLoginPlan, RestoreOnTheLocalRouteSkipsAnExpiredToken) {
  const std::int64_t now = 1'700'000'000;
  auto stash_with_exp = [&](std::int64_t exp) {
    LoginStash s;
    s.put(chatgpt("u", "w", jwt(fmt::format(R"({{"exp":{}}})", exp))));
    return persisted(s);
  };
  LoginPlanInput expired{.stash = stash_with_exp(now), .kind = {AuthWrite::LeaveAlone{}}, .keep_or_restore = true,
                         .now_secs = now};
  AuthPlan kept = plan(expired);
  EXPECT_EQ(action_text(kept.auth), "keep");
  EXPECT_FALSE(kept.stash.has_value());

  LoginPlanInput fresh{.stash = stash_with_exp(now + 1), .kind = {AuthWrite::LeaveAlone{}}, .keep_or_restore = true,
                       .now_secs = now};
  AuthPlan restored = plan(fresh);
  EXPECT_TRUE(action_text(restored.auth).starts_with("write ")) << action_text(restored.auth);
  ASSERT_TRUE(restored.stash.has_value());
  EXPECT_TRUE(restored.stash->logins.empty());
  EXPECT_EQ(restored.stash->last, std::nullopt);

  // Without keep_or_restore nothing comes back.
  fresh.keep_or_restore = false;
  EXPECT_EQ(action_text(plan(fresh).auth), "keep");
}

// A login taken out of "auth.json" comes back as the very file it was, whichever kind it is: an API
// key the user gave Codex (its provider on Codex's own OpenAI provider signs in with the file) or
// a ChatGPT sign-in (the official provider). Each case takes the login out with one switch and
// brings it back with the next.
TEST(CodexLoginPlan, ALoginTakenOutComesBackByteForByte) {
  const json::value api_key = parse(R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-user-1"})");
  const std::string api_key_file = "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-user-1\"\n}\n";
  const json::value user = chatgpt("u", "w");
  const std::string user_file = "{ \"tokens\": " + compact(user.at("tokens")) + ", \"auth_mode\": \"chatgpt\" }";
  struct Case {
    std::string name;
    json::value login;
    std::string file;
    AuthWrite back;
  };
  const std::vector<Case> cases = {
      {"an API-key login, back to its provider", api_key, api_key_file, {AuthWrite::NonOfficial{api_key}}},
      {"an API-key login, back to the official provider", api_key, api_key_file, {AuthWrite::Official{json::object()}}},
      {"a ChatGPT login, back to the official provider", user, user_file, {AuthWrite::Official{json::object()}}},
      {"a ChatGPT login, back on the local route", user, user_file, {AuthWrite::LeaveAlone{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthPlan out = plan({.stash = persisted({}), .kind = {AuthWrite::NonOfficial{}}, .live_auth = c.login,
                         .live_text = c.file});
    EXPECT_EQ(action_text(out.auth), "remove");
    ASSERT_TRUE(out.stash.has_value());
    EXPECT_EQ(out.stash->logins.at(identity(c.login)), c.login);

    const bool restores = std::holds_alternative<AuthWrite::LeaveAlone>(c.back.value);
    AuthPlan back = plan({.stash = *out.stash, .kind = c.back, .keep_or_restore = restores});
    const auto* w = std::get_if<AuthAction::Write>(&back.auth.value);
    ASSERT_NE(w, nullptr) << action_text(back.auth);
    EXPECT_EQ(w->auth, c.login);
    EXPECT_EQ(w->text, c.file);
    EXPECT_TRUE(back.has_openai_account);
    ASSERT_TRUE(back.stash.has_value());
    EXPECT_TRUE(back.stash->logins.empty());
    EXPECT_TRUE(back.stash->texts.empty());
  }
}

// A provider on Codex's own OpenAI provider with a login of its own, against what the file and the
// stash hold.
TEST(CodexLoginPlan, AProviderThatSignsInWithTheFileGetsItsLoginBack) {
  const json::value mine = parse(R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-user-1"})");
  const std::string mine_file = "{\"auth_mode\": \"apikey\", \"OPENAI_API_KEY\": \"sk-user-1\"}";
  const json::value user = chatgpt("u", "w");
  auto stash_of = [](const json::value& auth, std::string_view text) {
    LoginStash s;
    s.put(auth, text);
    return persisted(s);
  };
  const LoginStash with_mine = stash_of(mine, mine_file);
  const AuthWrite back{AuthWrite::NonOfficial{mine}};

  struct Case {
    std::string name;
    LoginPlanInput input;
    std::string action;
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> stash_keys;  // none: the stash stays untouched
  };
  const std::vector<Case> cases = {
      {"the file holds it already", {.stash = with_mine, .kind = back, .live_auth = mine}, "keep", std::nullopt,
       std::nullopt},
      {"the user's other API key in the file trades places with it",
       {.stash = with_mine, .kind = back, .live_auth = key_only("sk-user-2"), .live_text = "other file"},
       "write " + compact(mine), mine_file, std::vector<std::string>{"api-key"}},
      {"the user's ChatGPT login in the file goes into the stash",
       {.stash = with_mine, .kind = back, .live_auth = user, .live_text = "chatgpt file"}, "write " + compact(mine),
       mine_file, std::vector<std::string>{"sub:u|account:w"}},
      {"asked to keep the user's login, the file stays",
       {.stash = with_mine, .kind = back, .keep_or_restore = true, .live_auth = user}, "keep", std::nullopt,
       std::nullopt},
      {"a key the engine wrote gives way",
       {.stash = with_mine, .kind = back, .provider_keys = {"sk-ours"}, .live_auth = key_only("sk-ours")},
       "write " + compact(mine), mine_file, std::vector<std::string>{}},
      {"a stashed text that no longer reads as the login is not written",
       {.stash = stash_of(mine, "{\"OPENAI_API_KEY\":\"sk-changed\"}"), .kind = back}, "write " + compact(mine),
       std::nullopt, std::vector<std::string>{}},
      {"another login under the same identity stays stashed",
       {.stash = stash_of(key_only("sk-user-2"), "other file"), .kind = back}, "keep", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthPlan p = plan(c.input);
    EXPECT_EQ(action_text(p.auth), c.action);
    if (const auto* w = std::get_if<AuthAction::Write>(&p.auth.value)) {
      EXPECT_EQ(w->text, c.text);
    }
    ASSERT_EQ(p.stash.has_value(), c.stash_keys.has_value());
    if (!p.stash) continue;
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.stash->logins) keys.push_back(k);
    EXPECT_EQ(keys, *c.stash_keys);
    // What went in carries the file it came from.
    for (const auto& k : keys) EXPECT_EQ(p.stash->texts.at(k), c.input.live_text.value_or("")) << k;
  }
}

TEST(CodexLoginPlan, StashIsWrittenOnlyWhenChangedOrNeverStored) {
  const std::vector<json::value> rows = {chatgpt("a", "1")};
  LoginPlanInput input{.stash = persisted(LoginStash::seeded_from_rows(rows)), .kind = {AuthWrite::LeaveAlone{}}};
  EXPECT_FALSE(plan(input).stash.has_value());

  input.stash = LoginStash::seeded_from_rows(rows);  // seeded in memory: the file gets created
  AuthPlan p = plan(input);
  ASSERT_TRUE(p.stash.has_value());
  EXPECT_TRUE(p.stash->persisted);
  EXPECT_EQ(p.stash->logins.size(), 1U);
}

TEST(CodexLoginFile, TextIsSortedPrettyAndReadsBack) {
  LoginStash s;
  s.logins["b"] = parse(R"({"z":1,"a":[true]})");  // an auth keeps its own member order
  s.logins["B"] = json::object();
  s.logins["a"] = key_only("k");
  s.last = "a";
  EXPECT_EQ(stash_file_text(s).value(),
            "{\n"
            "  \"logins\": {\n"
            "    \"B\": {},\n"
            "    \"a\": {\n"
            "      \"OPENAI_API_KEY\": \"k\"\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"z\": 1,\n"
            "      \"a\": [\n"
            "        true\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"last\": \"a\",\n"
            "  \"version\": 1\n"
            "}");
  auto back = parse_stash_file(stash_file_text(s).value());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(back->persisted);
  s.persisted = true;
  EXPECT_EQ(*back, s);

  // The files logins came from are kept after the version, and read back.
  s.texts["a"] = "{\"OPENAI_API_KEY\": \"k\"}\n";
  const std::string with_texts = stash_file_text(s).value();
  EXPECT_TRUE(with_texts.ends_with("  \"version\": 1,\n  \"texts\": {\n    \"a\": \"{\\\"OPENAI_API_KEY\\\": \\\"k\\\"}\\n\"\n  }\n}"))
      << with_texts;
  auto texts_back = parse_stash_file(with_texts);
  ASSERT_TRUE(texts_back.has_value()) << texts_back.error();
  EXPECT_EQ(*texts_back, s);

  s.texts.clear();
  s.last.reset();
  s.logins.clear();
  s.version = 0;  // always written as 1
  EXPECT_EQ(stash_file_text(s).value(), "{\n  \"logins\": {},\n  \"version\": 1\n}");
}

TEST(CodexLoginFile, ParseTable) {
  struct Case {
    std::string text;
    std::string expected;  // "v<version> last=<last|-> n=<entries>" or "error: ..."
  };
  const std::vector<Case> cases = {
      {"{}", "v0 last=- n=0"},
      {R"({"logins":{"x":{}},"last":"x","version":1,"extra":[1]})", "v1 last=x n=1"},
      {R"({"last":null,"version":7})", "v7 last=- n=0"},
      {R"({"version":4294967295})", "v4294967295 last=- n=0"},
      {R"({"version":4294967296})", "error: \"version\" must be an integer from 0 to 4294967295, found 4294967296"},
      {R"({"version":-1})", "error: \"version\" must be an integer from 0 to 4294967295, found -1"},
      {R"({"version":1.0})", "error: \"version\" must be an integer from 0 to 4294967295, found 1.0"},
      {R"({"version":null})", "error: \"version\" must be an integer from 0 to 4294967295, found null"},
      {R"({"logins":[]})", "error: \"logins\" must be an object, found an array"},
      {R"({"last":3})", "error: \"last\" must be a string, found a number"},
      {R"({"texts":{"a":"{}"}})", "v0 last=- n=0"},
      {R"({"texts":[]})", "error: \"texts\" must be an object, found an array"},
      {R"({"texts":{"a":{}}})", "error: \"texts\" must hold strings, found an object under \"a\""},
      {"[]", "error: expected an object, found an array"},
      {"{", "error: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_stash_file(c.text);
    std::string got = r ? fmt::format("v{} last={} n={}", r->version, r->last.value_or("-"), r->logins.size())
                        : "error: " + r.error();
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

class CodexLoginLoad : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path write_stash(std::string_view bytes) {
    return home_.write(fs::relative(stash_path(), home_.path()), bytes);
  }
  std::vector<json::value> rows_ = {chatgpt("a", "1")};
};

TEST_F(CodexLoginLoad, MissingFileIsSeeded) {
  EXPECT_EQ(stash_path(), config::get_app_config_dir() / "codex-login-stash.json");
  LoadedStash loaded = load_stash(rows_, std::nullopt);
  EXPECT_EQ(loaded.parse_error, std::nullopt);
  EXPECT_FALSE(loaded.stash.persisted);
  EXPECT_EQ(loaded.stash.version, 1U);
  EXPECT_TRUE(loaded.stash.logins.contains("sub:a|account:1"));
  EXPECT_FALSE(fs::exists(stash_path()));  // loading never writes
}

TEST_F(CodexLoginLoad, DamagedFileIsEmptyAndCarriesItsReason) {
  const fs::path path = write_stash("{\"logins\": 5}");
  LoadedStash loaded = load_stash(rows_, std::nullopt);
  EXPECT_EQ(loaded.parse_error, "\"logins\" must be an object, found a number");
  EXPECT_TRUE(loaded.stash.persisted);
  EXPECT_EQ(loaded.stash.version, 0U);
  EXPECT_TRUE(loaded.stash.logins.empty());
  // A plan that leaves the stash alone does not need it; the file stays as it was.
  EXPECT_FALSE(plan({.stash = loaded.stash, .kind = {AuthWrite::LeaveAlone{}}}).stash.has_value());
  EXPECT_EQ(::vevodaz::testing::read_file(path), "{\"logins\": 5}");
}

TEST_F(CodexLoginLoad, OversizedFileIsTreatedAsDamagedNotReplaced) {
  const fs::path path = write_stash("{}");
  fs::resize_file(path, 33554433);  // one byte over the read limit (sparse)
  LoadedStash loaded = load_stash(rows_, std::nullopt);
  ASSERT_TRUE(loaded.parse_error.has_value());
  EXPECT_NE(loaded.parse_error->find("超过大小上限 33554432 字节"), std::string::npos) << *loaded.parse_error;
  EXPECT_TRUE(loaded.stash.persisted);
  EXPECT_TRUE(loaded.stash.logins.empty());
}

TEST_F(CodexLoginLoad, VersionZeroIsUpgradedAndVersionOneReadAsIs) {
  json::object legacy;
  legacy["logins"] = json::object{{"old-key", chatgpt("a", "2")}};
  legacy["last"] = "old-key";
  write_stash(compact(legacy));
  LoadedStash up = load_stash(rows_, std::nullopt);
  EXPECT_EQ(up.parse_error, std::nullopt);
  EXPECT_EQ(up.stash.version, 1U);
  EXPECT_FALSE(up.stash.persisted);  // upgraded in memory: the next switch writes it
  EXPECT_EQ(up.stash.last, "sub:a|account:2");
  std::vector<std::string> keys;
  for (const auto& [k, v] : up.stash.logins) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sub:a|account:1", "sub:a|account:2"}));

  LoginStash current;
  current.put(chatgpt("b", ""));
  write_stash(stash_file_text(current).value());
  LoadedStash read = load_stash(rows_, std::nullopt);
  current.persisted = true;
  EXPECT_EQ(read.stash, current);
}

}  // namespace
}  // namespace vevodaz::services::provider::codex_login
