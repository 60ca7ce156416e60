/*
 * Checks the provider edits and the choice of the current provider on plain JSON values, with no
 * file or database involved. config() parses the shared kConfig text afresh on each call, so a
 * test may alter its copy without affecting the next. settings() assembles the text of a change
 * and parse() turns it into the value handed to apply_provider. Refusals are compared by their
 * full message; successful edits are compared by the values they return, with key order included
 * where it is part of the result.
 */
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/tools/kimi_config.h"

namespace vevodaz::kimi_config {
namespace {

namespace json = boost::json;

// value() throws when parsing fails, so a broken fixture ends its test instead of passing for a
// result.
json::value parse(std::string_view text) { return formats::json::parse(text).value(); }
// Comparing this text also pins the order of keys, which comparing two Boost.JSON objects ignores.
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

// Two providers of the user's (a and b), a sign-in and the managed sign-in, a service on the
// sign-in, a secondary selection.
constexpr const char* kConfig = R"({
  "default_model": "a1",
  "providers": {
    "a": {"type": "openai", "api_key": "ka"},
    "b": {"type": "openai", "api_key": "kb"},
    "Kimi Pro": {"type": "kimi", "base_url": "https://api.kimi.com/coding/v1", "oauth": {"key": "oauth/pro"}},
    "managed:kimi-code": {"type": "kimi", "oauth": {"key": "oauth/kimi-code", "storage": "file"}}
  },
  "models": {
    "a1": {"provider": "a", "model": "a-one", "max_context_size": 10},
    "b1": {"provider": "b", "model": "b-one", "max_context_size": 10},
    "b2": {"provider": "b", "model": "b-two", "max_context_size": 10},
    "pro": {"provider": "Kimi Pro", "model": "k2", "max_context_size": 10}
  },
  "secondary_model": {"default_model": "b2", "models": {"pro": {}}},
  "services": {
    "search": {"base_url": "https://s.example", "oauth": {"key": "oauth/pro"}},
    "fetch": {"oauth": {"key": "oauth/other"}}
  }
})";

json::object config() { return parse(kConfig).as_object(); }

// Both arguments are pasted in as JSON text without quoting, so each must already be a valid JSON
// value.
std::string settings(std::string_view provider, std::string_view models) {
  return "{\"provider\":" + std::string(provider) + ",\"models\":" + std::string(models) + "}";
}

TEST(KimiApplyTest, RefusalsNameTheRuleTheWriteWouldBreak) {
  const std::string a = R"({"type":"openai","api_key":"ka"})";
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> settings;
    bool create_only;
    std::string message;
  };
  // Each case gets past the checks that run before the one it names. Taking b1 still lists a1, for
  // instance, or the default model check would refuse it first. The Kimi Pro case can pass an
  // empty provider table because apply_provider puts the sign-in's own table back before
  // validation.
  const std::vector<Case> cases = {
      {"adding a key that exists", "a", settings(a, R"({"a1":{"model":"x","max_context_size":1}})"), true,
       "Kimi Code provider key 'a' already exists"},
      {"removing the default model's provider", "a", std::nullopt, false,
       "Select another default model in Kimi Code before removing this model or provider"},
      {"renaming the default model", "a", settings(a, R"({"a2":{"model":"x","max_context_size":1}})"), false,
       "Select another default model in Kimi Code before removing this model or provider"},
      {"removing the secondary default's provider", "b", std::nullopt, false,
       "Update the secondary model selection in Kimi Code before removing this model or provider"},
      {"dropping a secondary model", "Kimi Pro", settings("{}", R"({"pro2":{"model":"x","max_context_size":1}})"),
       false, "Update the secondary model selection in Kimi Code before removing this model or provider"},
      {"taking another provider's model key", "a",
       settings(a, R"({"a1":{"model":"x","max_context_size":1},"b1":{"model":"y","max_context_size":1}})"), false,
       "Kimi Code model key 'b1' belongs to another provider"},
      {"settings that do not validate", "c", settings(R"({"type":"gemini"})", "{}"), false,
       "Select a supported Kimi Code provider type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty for a case without settings, which makes the call a removal.
    std::optional<json::value> s;
    if (c.settings) s = parse(*c.settings);
    auto r = apply_provider(config(), c.key, s, c.create_only);
    ASSERT_FALSE(r.has_value());
    // The prefix comes from the error's kind, so this comparison pins the kind along with the
    // message.
    EXPECT_EQ(r.error().to_string(), "无效输入: " + c.message);
  }
}

TEST(KimiApplyTest, ReplacingKeepsPositionsAndReplacesOnlyTheProvidersModels) {
  // A model key of the same provider is replaced; a model it no longer has goes.
  auto r = apply_provider(config(), "a",
                          parse(settings(R"({"type":"openai","api_key":"new"})",
                                         R"({"a1":{"model":"a-one-v2","max_context_size":20}})")),
                          false);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  std::vector<std::string> provider_keys;
  for (const auto& p : r->at("providers").as_object()) provider_keys.emplace_back(p.key());
  // Replacing a value under an existing key keeps its slot, so a is still first.
  EXPECT_EQ(provider_keys, (std::vector<std::string>{"a", "b", "Kimi Pro", "managed:kimi-code"}));
  EXPECT_EQ(compact(r->at("providers").at("a")), R"({"type":"openai","api_key":"new"})");
  // The given model has no `provider`; apply_provider adds it, which is why it stands last.
  EXPECT_EQ(compact(r->at("models").at("a1")), R"({"model":"a-one-v2","max_context_size":20,"provider":"a"})");
  EXPECT_EQ(r->at("default_model"), "a1");

  // Removing a provider: the last provider moves into its place; its models go.
  json::object c = config();
  c["secondary_model"] = json::object();
  // a1 belongs to a, so the removal would be refused while a1 is the default. Pointing the default
  // at pro clears the way.
  c["default_model"] = "pro";
  auto removed = apply_provider(c, "a", std::nullopt, false);
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  provider_keys.clear();
  for (const auto& p : removed->at("providers").as_object()) provider_keys.emplace_back(p.key());
  EXPECT_EQ(provider_keys, (std::vector<std::string>{"managed:kimi-code", "b", "Kimi Pro"}));
  EXPECT_FALSE(removed->at("models").as_object().contains("a1"));

  // Removing a key that is not there changes nothing.
  auto absent = apply_provider(config(), "zzz", std::nullopt, false);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, config());

  // The first provider of an empty file becomes the default.
  auto first = apply_provider(json::object(), "n",
                              parse(settings(R"({"type":"kimi","api_key":"k"})",
                                             R"({"n2":{"model":"x","max_context_size":1},"n1":{"model":"y","max_context_size":1}})")),
                              true);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The default follows the order in the settings, where n2 stands before n1, and not the
  // alphabet.
  EXPECT_EQ(first->at("default_model"), "n2");
}

TEST(KimiApplyTest, OfficialSignInsKeepTheirConnectionAndHandTheirServicesOver) {
  json::object c = config();
  // The secondary selection lists pro, a model of Kimi Pro, so removing that provider further down
  // would be refused with it in place.
  c["secondary_model"] = json::object();
  // Saving a sign-in with another base URL only changes its models.
  auto saved = apply_provider(c, "Kimi Pro",
                              parse(settings(R"({"type":"kimi","base_url":"https://elsewhere.example","api_key":"x"})",
                                             R"({"pro":{"model":"k2.5","max_context_size":99}})")),
                              false);
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  // The whole table is compared: the other base URL is ignored and the given `api_key` is not
  // added.
  EXPECT_EQ(saved->at("providers").at("Kimi Pro"), c.at("providers").at("Kimi Pro"));
  EXPECT_EQ(saved->at("models").at("pro").at("model"), "k2.5");

  // Removing it moves the service that used its sign-in to the managed sign-in; others stay.
  auto removed = apply_provider(c, "Kimi Pro", std::nullopt, false);
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  // search had the key oauth/pro and gets the managed table whole, `storage` included, while its
  // `base_url` stays. fetch names a different key and is left alone.
  EXPECT_EQ(compact(removed->at("services")),
            R"({"search":{"base_url":"https://s.example","oauth":{"key":"oauth/kimi-code","storage":"file"}},)"
            R"("fetch":{"oauth":{"key":"oauth/other"}}})");

  // Removing the managed sign-in itself repoints nothing.
  json::object managed = c;
  // Puts search on the managed sign-in's key but without `storage`. If the removal repointed
  // services, the managed table would bring `storage` in and the comparison below would fail.
  managed["services"].as_object()["search"].as_object()["oauth"].as_object()["key"] = "oauth/kimi-code";
  auto gone = apply_provider(managed, "managed:kimi-code", std::nullopt, false);
  ASSERT_TRUE(gone.has_value()) << gone.error().to_string();
  EXPECT_EQ(gone->at("services"), managed.at("services"));

  // Without a managed sign-in there is nothing to move to.
  json::object no_managed = c;
  no_managed["providers"].as_object().erase("managed:kimi-code");
  auto kept = apply_provider(no_managed, "Kimi Pro", std::nullopt, false);
  ASSERT_TRUE(kept.has_value());
  // search still names oauth/pro here, although the provider holding that sign-in is gone: the
  // removal succeeds and leaves the service as it was.
  EXPECT_EQ(kept->at("services"), no_managed.at("services"));
}

TEST(KimiApplyTest, SelectingAProviderKeepsOrChoosesItsFirstModel) {
  struct Case {
    const char* key;
    const char* default_model;
    std::optional<std::string> chosen;  // none: refused
  };
  // The first case shows that a valid choice is kept: b2 stays although b1 comes earlier. The last
  // provider exists in the config but owns no model, so selecting it is refused.
  const std::vector<Case> cases = {
      {"b", "b2", "b2"},     // already one of its models
      {"b", "a1", "b1"},     // the first of b's models in file order
      {"a", "zzz", "a1"},    // a default naming nothing
      {"managed:kimi-code", "a1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A fresh value for each case, since select_provider_model changes `default_model` in place.
    json::object conf = config();
    conf["default_model"] = c.default_model;
    auto r = select_provider_model(conf, c.key);
    if (!c.chosen) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "无效输入: The Kimi Code provider has no models");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(conf.at("default_model"), c.chosen->c_str());
  }
  // An object without "models" is refused as well, by the check that comes before any lookup.
  json::object no_models;
  EXPECT_FALSE(select_provider_model(no_models, "a").has_value());
}

TEST(KimiApplyTest, CurrentProviderNeedsTheModelAndItsProvider) {
  // The default a1 names a model whose `provider` is a, and a is among the providers.
  EXPECT_EQ(current_provider_in(config()), "a");
  json::object c = config();
  // A default that is not text names no model, so there is no current provider and no error.
  c["default_model"] = 3;
  EXPECT_EQ(current_provider_in(c), std::nullopt);
  c["default_model"] = "b1";
  // The model b1 is still there and still names b, but with b's own table gone the lookup must
  // give none.
  c["providers"].as_object().erase("b");
  EXPECT_EQ(current_provider_in(c), std::nullopt);
}

}  // namespace
}  // namespace vevodaz::kimi_config
