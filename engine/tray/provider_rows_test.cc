/*
 * Drives `provider_needs_routing`, `provider_entry` and `tray_usage_source` with tables of
 * providers. A base provider comes from the shared test support, and each row edits just the
 * fields its rule depends on, so the row's name and edit together state the rule. Expectations are
 * whole results, and the row name is printed on failure because the loops go on after a mismatch.
 */
#include "engine/tray/status.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "engine/tray/tray_test_support.h"

namespace vevodaz::tray {
namespace {

namespace json = boost::json;
using test::managed;
using test::meta;
using test::provider;
using test::script;

TEST(TrayProviderRowsTest, NeedsRouting) {
  struct Case {
    std::string name;
    AppType app;
    Provider provider;
    bool needs;
  };
  // Gives the provider empty metadata before the edit runs, so edits may write through `p.meta->`
  // directly. It returns by value, and rows share no state.
  auto with = [](auto&& edit) {
    Provider p = provider("p", "P");
    p.meta = meta();
    edit(p);
    return p;
  };
  // Returns an edit for `with`. The inner lambda copies the text, since the parameter is gone by
  // the time the edit runs.
  auto codex_config = [](std::string text) {
    return [text](Provider& p) { p.settings_config = json::object{{"config", text}}; };
  };
  // The "[broken" and "[x" fragments are unclosed table headers that make the TOML parser fail,
  // which forces the search by lines. There one `wire_api` line decides and two cancel each other,
  // although both say "chat". The rows with well-formed text go through the parser instead, and
  // one of them finds the key in the table that `model_provider` names.
  const std::vector<Case> cases = {
      {"claude, anthropic format", AppType::Claude, with([](Provider& p) { p.meta->api_format = "anthropic"; }), false},
      {"claude, chat format", AppType::Claude, with([](Provider& p) { p.meta->api_format = "openai_chat"; }), true},
      {"claude, empty format", AppType::Claude, with([](Provider& p) { p.meta->api_format = ""; }), false},
      {"claude, full URL", AppType::Claude, with([](Provider& p) { p.meta->is_full_url = true; }), true},
      {"claude, managed copilot", AppType::Claude, with([](Provider& p) { p.meta->provider_type = "github_copilot"; }),
       true},
      {"claude, official never", AppType::Claude, with([](Provider& p) {
         // Category and format pull in opposite directions: the same chat format asks for routing
         // in an earlier row, so a false result shows that the category is looked at first.
         p.category = "official";
         p.meta->api_format = "openai_chat";
       }),
       false},
      {"claude desktop without meta", AppType::ClaudeDesktop, provider("p", "P"), false},
      {"claude desktop proxy mode", AppType::ClaudeDesktop,
       with([](Provider& p) { p.meta->claude_desktop_mode = ClaudeDesktopMode::Proxy; }), true},
      {"claude desktop full URL only", AppType::ClaudeDesktop, with([](Provider& p) { p.meta->is_full_url = true; }),
       false},
      {"gemini never", AppType::Gemini, with([](Provider& p) { p.meta->provider_type = "codex_oauth"; }), false},
      {"codex, anthropic format", AppType::Codex, with([](Provider& p) { p.meta->api_format = "anthropic"; }), true},
      {"codex, responses format", AppType::Codex, with([](Provider& p) { p.meta->api_format = "openai_responses"; }),
       false},
      {"codex, one quoted wire_api line in a non-TOML text", AppType::Codex,
       with(codex_config("model = gpt\nwire_api = 'chat'\n[broken")), true},
      {"codex, two wire_api lines in a non-TOML text", AppType::Codex,
       with(codex_config("wire_api = 'chat'\nwire_api = \"chat\"\n[broken")), false},
      {"codex, CRLF and double quotes", AppType::Codex,
       with(codex_config("[x\r\n  wire_api  =  \"messages\"  \r\n")), true},
      {"codex, active provider table", AppType::Codex,
       with(codex_config("model_provider = \"r\"\n[model_providers.r]\nwire_api = \"chat\"\n")), true},
      {"codex, responses wire api", AppType::Codex, with(codex_config("wire_api = \"responses\"\n")), false},
      {"codex, config not a string", AppType::Codex,
       with([](Provider& p) { p.settings_config = json::object{{"config", 1}}; }), false},
      {"grok build, chat wire api", AppType::GrokBuild, with(codex_config("wire_api = \"chat\"\n")), true},
      {"opencode never", AppType::OpenCode, with([](Provider& p) { p.meta->is_full_url = true; }), false},
  };
  // `EXPECT_EQ` does not stop the loop, so one run reports all rows that are wrong.
  for (const auto& c : cases) EXPECT_EQ(provider_needs_routing(c.app, c.provider), c.needs) << c.name;
}

TEST(TrayProviderRowsTest, DetailAndOfficialFlags) {
  struct Case {
    std::string name;
    AppType app;
    Provider provider;
    std::optional<std::string> detail;
    bool official;
    bool blocked;
  };
  // Unlike the helper of the routing test, this one leaves the metadata as the base provider has
  // it. Rows that bind an account assign `meta()` first, before writing through the pointer.
  auto with = [](auto&& edit) {
    Provider p = provider("p", "P");
    edit(p);
    return p;
  };
  // The one known label. A row binds " acct-7 " with spaces, so the lookup succeeds only if the id
  // is trimmed first; "acct-8" is absent on purpose.
  const std::map<std::string, std::string> labels = {{"acct-7", "me@example.com"}};
  const std::vector<Case> cases = {
      {"notes: first line, trimmed", AppType::Claude, with([](Provider& p) { p.notes = "  main key \r\nmore"; }),
       "main key", false, false},
      {"notes: shortened to 24", AppType::Claude, with([](Provider& p) { p.notes = std::string(30, 'n'); }),
       std::string(23, 'n') + "…", false, false},
      {"blank notes fall through to the website host", AppType::Gemini, with([](Provider& p) {
         // The first line is blank and the second is not. The second must not be used; the host is
         // taken instead, with its port and without the path, the fragment and the outer spaces.
         p.notes = " \nsecond";
         p.website_url = " https://api.example.com:8443/path#x ";
       }),
       "api.example.com:8443", false, false},
      {"website without scheme", AppType::Gemini, with([](Provider& p) { p.website_url = "example.org?a=1"; }),
       "example.org", false, false},
      {"website with nothing but a scheme", AppType::Gemini, with([](Provider& p) { p.website_url = "https:///x"; }),
       std::nullopt, false, false},
      {"bound Claude account label", AppType::Claude, with([](Provider& p) {
         p.category = "official";
         p.meta = meta();
         p.meta->auth_binding = managed("claude_official", " acct-7 ");
         // Set although the label is expected, to show that a known account label ranks above the
         // website.
         p.website_url = "https://claude.ai";
       }),
       "me@example.com", true, true},
      {"bound account without a label: the website", AppType::Claude, with([](Provider& p) {
         p.category = "official";
         p.meta = meta();
         // Same setup as the row before, but without a label for the account: the detail falls
         // back to the host while both official flags stay set.
         p.meta->auth_binding = managed("claude_official", "acct-8");
         p.website_url = "https://claude.ai";
       }),
       "claude.ai", true, true},
      {"Codex's official provider is official and not blocked", AppType::Codex, with([](Provider& p) {
         // Id, category and the "auth" object together make this the official Codex provider. The
         // category alone would leave it blocked, as the row after it shows for another tool.
         p.id = "codex-official";
         p.category = "official";
         p.settings_config = json::object{{"auth", json::object{}}};
       }),
       std::nullopt, true, false},
      {"an official provider elsewhere is blocked", AppType::Gemini, with([](Provider& p) { p.category = "official"; }),
       std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    const ProviderEntry entry = provider_entry(c.app, c.provider, labels);
    // Detail and flags are checked separately, so a failure tells which of the three went wrong.
    EXPECT_EQ(entry.detail, c.detail) << c.name;
    EXPECT_EQ(entry.official, c.official) << c.name;
    EXPECT_EQ(entry.blocked_official, c.blocked) << c.name;
  }
}

TEST(TrayProviderRowsTest, UsageSources) {
  // Metadata is present from the start here too, as most rows attach a script or a binding to it.
  auto with = [](auto&& edit) {
    Provider p = provider("p", "P");
    p.meta = meta();
    edit(p);
    return p;
  };
  // Shared by the rows with a managed Codex account. Without this identity
  // `managed_codex_account_id` returns none, and the binding would not be considered.
  auto codex_official = [](Provider& p) {
    p.id = "codex-official";
    p.category = "official";
    p.settings_config = json::object{{"auth", json::object{}}};
  };
  struct Case {
    std::string name;
    AppType app;
    Provider provider;
    UsageSource source;
  };
  // The rows follow the order of decisions in `tray_usage_source`. A script switched on or off is
  // tried without any account first, then the subscription template, then the bound accounts that
  // take precedence over both.
  const std::vector<Case> cases = {
      {"no meta", AppType::Claude, provider("p", "P"), NoUsage{}},
      {"script on", AppType::Claude, with([](Provider& p) { p.meta->usage_script = script(true); }), ScriptUsage{}},
      {"script off", AppType::Claude, with([](Provider& p) { p.meta->usage_script = script(false); }), NoUsage{}},
      {"subscription template", AppType::Gemini,
       with([](Provider& p) { p.meta->usage_script = script(true, "official_subscription"); }), SubscriptionUsage{}},
      {"subscription template on an xAI provider is a script", AppType::Gemini, with([](Provider& p) {
         p.meta->usage_script = script(true, "official_subscription");
         // The single difference from the row before: this provider type turns the subscription
         // template from a subscription lookup into a script.
         p.meta->provider_type = "xai_oauth";
       }),
       ScriptUsage{}},
      {"official with another template: none", AppType::Gemini, with([](Provider& p) {
         // Being official rules out a script with an ordinary template, so the result is none even
         // though the script is switched on.
         p.category = "official";
         p.meta->usage_script = script(true, "token_plan");
       }),
       NoUsage{}},
      {"managed ChatGPT account", AppType::Codex, with([&](Provider& p) {
         codex_official(p);
         // The spaces around the id must be gone in the expected "a1"; the account id is part of
         // the comparison.
         p.meta->auth_binding = managed("codex_oauth", " a1 ");
       }),
       CodexAccountUsage{"a1"}},
      {"managed ChatGPT account, script off", AppType::Codex, with([&](Provider& p) {
         codex_official(p);
         p.meta->auth_binding = managed("codex_oauth", "a1");
         // The binding is valid, yet the switched-off script wins: turning usage off for a
         // provider also hides the usage of its account.
         p.meta->usage_script = script(false);
       }),
       NoUsage{}},
      {"managed ChatGPT account, blank id", AppType::Codex, with([&](Provider& p) {
         codex_official(p);
         // An id of spaces counts as no binding. With no script to fall back on, nothing is left
         // to show.
         p.meta->auth_binding = managed("codex_oauth", "  ");
       }),
       NoUsage{}},
      {"bound Claude account", AppType::Claude, with([](Provider& p) {
         p.category = "official";
         p.meta->auth_binding = managed("claude_official", "c9");
       }),
       ClaudeAccountUsage{"c9"}},
      {"bound Claude account on Claude Desktop does not count", AppType::ClaudeDesktop, with([](Provider& p) {
         // The same category and binding as in the row before. The tool alone makes the
         // difference, because a Claude account binding is honoured for `AppType::Claude` and no
         // other tool.
         p.category = "official";
         p.meta->auth_binding = managed("claude_official", "c9");
       }),
       NoUsage{}},
  };
  // Comparing the variants checks the alternative and, for the account sources, the id it carries.
  for (const auto& c : cases) EXPECT_EQ(tray_usage_source(c.app, c.provider), c.source) << c.name;
}

}  // namespace
}  // namespace vevodaz::tray
