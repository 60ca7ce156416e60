/*
 * Table-driven tests that run import links through parse_deeplink_url and check either the error's
 * display text or the record that comes back. Most tables hold only a query, which link() puts
 * behind the fixed prefix, and outcome() reduces a result to one string, so accepted and refused
 * links share one loop. Messages are compared whole: a change in wording, or in the order of the
 * checks, fails a row. Rows with two faults pin which check runs first. has_dynamic_reference is
 * also tested directly, since the refusal of expandable values rests on its two modes.
 */
#include "engine/deeplink/parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/deeplink/link_test_support.h"
#include "testing/temp_home.h"

namespace vevodaz::deeplink {
namespace {

using testing::outcome;

// Ends in "?" so that a query can follow directly. Rows that vary the scheme, host or path write
// the link out in full instead.
constexpr std::string_view kBase = "vevodaz://v1/import?";
// The text in front of each invalid-input message when the error is displayed. It must match byte
// for byte, the space after the colon included.
constexpr std::string_view kInvalid = "无效输入: ";

// Adds the query as it stands, without encoding it. A row that needs a literal plus must write
// "%2B", because a bare "+" decodes to a space.
std::string link(std::string_view query) { return std::string(kBase) + std::string(query); }

// Builds the full display text, so that a row states only the part specific to its fault.
std::string err(std::string_view message) { return std::string(kInvalid) + std::string(message); }

// Covers the checks made before any resource reader runs. The host is tested ahead of the path:
// "vevodaz:import" has neither a host nor the right path, and the result is the missing version.
// "V1" keeps its capital because the URL standard lower-cases hosts only for special schemes such
// as https, so the comparison with "v1" fails.
TEST(DeepLinkGrammarTest, LinksAndTheirFirstFault) {
  struct Case {
    std::string link;
    std::string expected;  // "ok" or the display text
  };
  // A small query that passes as it is: Claude needs no model, so each row built on it can fail
  // only through the part in front of or behind the query.
  const std::string provider = "resource=provider&app=claude&name=a";
  const std::vector<Case> cases = {
      {link(provider), "ok"},
      {"VEVODAZ://v1/import?" + provider, "ok"},           // schemes are lower-cased
      {"  vevodaz://v1/import?" + provider + "  ", "ok"},  // surrounding spaces trimmed
      {link(provider) + "#resource=skill", "ok"},          // the fragment is ignored
      {"vevodaz://V1/import?" + provider, err("Unsupported protocol version: V1")},
      {"vevodaz://v2/import?" + provider, err("Unsupported protocol version: v2")},
      {"vevodaz://v1/import/?" + provider, err("Invalid path: expected '/import', got '/import/'")},
      {"vevodaz://v1?" + provider, err("Invalid path: expected '/import', got ''")},
      {"vevodaz://v1/Import?" + provider, err("Invalid path: expected '/import', got '/Import'")},
      {"https://v1/import?" + provider, err("Invalid scheme: expected 'vevodaz', got 'https'")},
      {"vevodaz:///import?" + provider, err("Missing version in URL host")},
      {"vevodaz:import?" + provider, err("Missing version in URL host")},
      {"not a link", err("Invalid deep link URL: relative URL without a base")},
      {"vevodaz://v 1/import", err("Invalid deep link URL: invalid domain character")},
      {"vevodaz://v1/import", err("Missing 'resource' parameter")},
      {link("app=claude"), err("Missing 'resource' parameter")},
      {link("resource=Provider"), err("Unsupported resource type: Provider")},
      {link("resource=theme"), err("Unsupported resource type: theme")},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed link
  // tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_deeplink_url(c.link)), c.expected) << c.link;
}

// The last value must be chosen before the reader is picked. If the first "resource" counted, the
// link would go to the MCP reader and fail for want of 'apps'.
TEST(DeepLinkGrammarTest, TheLastOfARepeatedParameterCounts) {
  auto r = parse_deeplink_url(link("resource=mcp&resource=provider&app=claude&name=a&name=b"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->resource, "provider");
  EXPECT_EQ(r->name, "b");
}

// "+" and "%20" both give a space, and "%E4%B8%AD" joins into one three-byte character. A bad
// escape is not an error: "%zz" stays as written, while "%FF" decodes to a byte that is not valid
// UTF-8 and becomes U+FFFD, the bytes EF BF BD.
TEST(DeepLinkGrammarTest, QueryValuesDecodeAsAFormWould) {
  auto r = parse_deeplink_url(link("resource=provider&app=claude&name=My+Relay%20%E4%B8%AD&notes=a%zz%FF&model=-"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->name, "My Relay \xE4\xB8\xAD");
  EXPECT_EQ(r->notes, "a%zz\xEF\xBF\xBD");
  EXPECT_EQ(r->model, "-");
}

// Compares the whole record rather than single fields, so a value that lands in the wrong place
// fails even if the right field is also set. The neighbouring model values differ (h, s, o), and
// "enabled" and "usageEnabled" are opposites, so that a swap shows. "content" and "repo" belong to
// other resources and must leave no trace.
TEST(DeepLinkProviderTest, EveryParameterLandsInItsField) {
  auto r = parse_deeplink_url(link(
      "resource=provider&app=codex&name=Relay&homepage=https://relay.example&endpoint=https://a.example/v1,"
      "https://b.example&apiKey=sk-1&icon=%20Relay.AI%20&iconUrl=https://CDN.example.com:443&model=gpt-5"
      "&notes=n&haikuModel=h&sonnetModel=s&opusModel=o&apiFormat=openai_chat&config=e30%3D&configFormat=json"
      "&enabled=true&usageEnabled=false&usageScript=YQ%3D%3D&usageApiKey=uk&usageBaseUrl=https://u.example"
      "&usageAccessToken=t&usageUserId=u1&usageAutoInterval=%2B30&content=ignored&repo=ignored/x"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Starts from the defaults. A field not assigned below is thereby expected to be absent, which
  // is how the ignored parameters are checked.
  DeepLinkImportRequest expected;
  expected.version = "v1";
  expected.resource = "provider";
  expected.app = "codex";
  expected.name = "Relay";
  expected.enabled = true;
  expected.homepage = "https://relay.example";
  // The record keeps the comma-separated list as one string; the pieces are told apart for
  // validation only.
  expected.endpoint = "https://a.example/v1,https://b.example";
  expected.api_key = "sk-1";
  // The icon is trimmed and lower-cased: "%20Relay.AI%20" is " Relay.AI " after decoding and is
  // stored as "relay.ai".
  expected.icon = "relay.ai";
  // The icon URL is stored in its normalized form: host in lower case, default port 443 dropped,
  // "/" added as the path. The homepage above keeps its text as written, without a slash.
  expected.icon_url = "https://cdn.example.com/";
  expected.model = "gpt-5";
  expected.notes = "n";
  expected.haiku_model = "h";
  expected.sonnet_model = "s";
  expected.opus_model = "o";
  expected.api_format = "openai_chat";
  // Only the percent escape is undone here. The Base64 text stays encoded in the record, and code
  // that needs the content decodes it later.
  expected.config = "e30=";
  expected.config_format = "json";
  expected.usage_enabled = false;
  expected.usage_script = "YQ==";
  expected.usage_api_key = "uk";
  expected.usage_base_url = "https://u.example";
  expected.usage_access_token = "t";
  expected.usage_user_id = "u1";
  // "%2B30" decodes to "+30", and a leading plus is accepted. Written as "+30" in the link it
  // would arrive as " 30", which is dropped.
  expected.usage_auto_interval = 30;
  EXPECT_EQ(*r, expected);
}

// Each refused row names a single fault, the first one met. A row that breaks two rules, such as
// the bad homepage with the bad endpoint, fixes their order, so moving a check in the reader can
// change a result here even though the same links are still refused.
TEST(DeepLinkProviderTest, ChecksInOrderAndStopsAtTheFirstFault) {
  struct Case {
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"resource=provider&name=a", err("Missing 'app' parameter")},
      {"resource=provider&app=claude-desktop&name=a", "ok"},
      {"resource=provider&app=Claude&name=a", err("Invalid provider app type: 'Claude'")},
      {"resource=provider&app=grok&name=a", err("Invalid provider app type: 'grok'")},
      {"resource=provider&app=claude&endpoint=https://a.example&apiKey=k&model=m",
       err("Missing 'name' parameter")},
      {"resource=provider&app=claude&name=", "ok"},
      // The homepage is tested before any endpoint; endpoint pieces count from 0, empty ones too.
      {"resource=provider&app=claude&name=a&homepage=ftp://x.example&endpoint=nope",
       err("Invalid URL scheme for 'homepage': must be http or https, got 'ftp'")},
      {"resource=provider&app=claude&name=a&homepage=", "ok"},
      {"resource=provider&app=claude&name=a&endpoint=https://a.example,,not%20a%20url",
       err("Invalid URL for 'endpoint[2]': relative URL without a base")},
      {"resource=provider&app=claude&name=a&endpoint=%20https://a.example%20,%20http://b.example", "ok"},
      {"resource=provider&app=claude&name=a&endpoint=https://a.example,file:///x",
       err("Invalid URL scheme for 'endpoint[1]': must be http or https, got 'file'")},
      {"resource=provider&app=claude&name=a&homepage=http://", err("Invalid URL for 'homepage': empty host")},
      // Six tools need a model.
      {"resource=provider&app=workbuddy&name=a", err("workbuddy providers need a model; add 'model' to the link")},
      {"resource=provider&app=workbuddy&name=a&model=%20%20", err("workbuddy providers need a model; add 'model' to the link")},
      {"resource=provider&app=pi&name=a", err("pi providers need a model; add 'model' to the link")},
      {"resource=provider&app=claude&name=a", "ok"},
      // API formats.
      {"resource=provider&app=gemini&name=a&apiFormat=anthropic",
       err("apiFormat 'anthropic' is not supported for app 'gemini'")},
      {"resource=provider&app=codex&name=a&apiFormat=%20openai_chat%20", "ok"},
      {"resource=provider&app=codex&name=a&apiFormat=OpenAI_Chat",
       err("Unsupported apiFormat 'OpenAI_Chat'; use one of: anthropic, openai_chat, openai_responses, gemini_native")},
      // A configuration is never fetched.
      {"resource=provider&app=claude&name=a&configUrl=",
       err("'configUrl' is not supported yet; pass the config inline with 'config' (Base64)")},
      {"resource=provider&app=claude&name=a&configUrl=https://evil.example/c.json&config=e30%3D",
       err("'configUrl' is not supported yet; pass the config inline with 'config' (Base64)")},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_deeplink_url(link(c.query))), c.expected) << c.query;
}

// Bad values of these parameters leave the field absent while the link still parses. Each row
// compares all three fields, so it also shows that the other two stay unset.
TEST(DeepLinkProviderTest, SilentParametersAreDroppedNotRefused) {
  struct Case {
    std::string query;
    std::optional<std::string> icon;
    std::optional<bool> enabled;
    std::optional<std::uint64_t> interval;
  };
  // The longest icon accepted has 64 characters; the table adds one more to show the 65-character
  // name dropped.
  const std::string sixty_four(64, 'a');
  // An icon is trimmed before its characters are checked, but an interval is not: " 30" is
  // dropped. "enabled" takes exactly "true" or "false". The interval is an unsigned 64-bit number,
  // so 18446744073709551615 (2^64 - 1) is kept and the next number is dropped rather than wrapped
  // or clamped.
  const std::vector<Case> cases = {
      {"icon=%20Claude-AI_1.x%20", "claude-ai_1.x", {}, {}},
      {"icon=a%20b", {}, {}, {}},
      {"icon=a/b", {}, {}, {}},
      {"icon=%C3%A9", {}, {}, {}},
      {"icon=", {}, {}, {}},
      {"icon=" + sixty_four, sixty_four, {}, {}},
      {"icon=" + sixty_four + "a", {}, {}, {}},
      {"enabled=true", {}, true, {}},
      {"enabled=false", {}, false, {}},
      {"enabled=TRUE", {}, {}, {}},
      {"enabled=1", {}, {}, {}},
      {"enabled=", {}, {}, {}},
      {"usageAutoInterval=%2B30", {}, {}, 30},
      {"usageAutoInterval=18446744073709551615", {}, {}, 18446744073709551615u},
      {"usageAutoInterval=18446744073709551616", {}, {}, {}},
      {"usageAutoInterval=-5", {}, {}, {}},
      {"usageAutoInterval=30s", {}, {}, {}},
      {"usageAutoInterval=%2030", {}, {}, {}},
      {"usageAutoInterval=%2B", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_deeplink_url(link("resource=provider&app=claude&name=a&" + c.query));
    // ASSERT is needed here: reading a field through a result that holds an error is undefined,
    // and the macro leaves the test first.
    ASSERT_TRUE(r.has_value()) << c.query << ": " << r.error().to_string();
    EXPECT_EQ(r->icon, c.icon) << c.query;
    EXPECT_EQ(r->enabled, c.enabled) << c.query;
    EXPECT_EQ(r->usage_auto_interval, c.interval) << c.query;
  }
}

// An icon URL that does not qualify is dropped without failing the link, so each row asserts
// success and then looks at the stored value.
TEST(DeepLinkProviderTest, IconUrlsKeepOnlyPublicHttpsDomains) {
  struct Case {
    std::string icon_url;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"https://CDN.Example.com:443/i.png", "https://cdn.example.com/i.png"},
      {"%20https://cdn.example.com%20", "https://cdn.example.com/"},
      {"https://example.com./x", "https://example.com./x"},
      {"http://cdn.example.com/i.png", {}},
      {"https://localhost/i.png", {}},
      {"https://localhost./i.png", {}},
      {"https://img.localhost/i.png", {}},
      {"https://intranet/i.png", {}},
      {"https://127.0.0.1/i.png", {}},
      {"https://0x7f.1/i.png", {}},  // read as an address by the URL standard
      {"https://2130706433/i.png", {}},
      {"https://[::1]/i.png", {}},
      {"https://u:p@cdn.example.com/i.png", {}},
      {"https://u@cdn.example.com/i.png", {}},
      {"https://cdn.example.com:8443/i.png", {}},
      {"https://cdn.example.com/" + std::string(2030, 'a'), {}},
      {"not a url", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_deeplink_url(link("resource=provider&app=claude&name=a&iconUrl=" + c.icon_url));
    ASSERT_TRUE(r.has_value()) << c.icon_url;
    EXPECT_EQ(r->icon_url, c.stored) << c.icon_url;
  }
}

// The Oh My Pi key check reads the environment and ".env" files, so its rows run in a temporary
// home instead of depending on the files of whoever runs the tests.
class LinkValueTest : public vevodaz::testing::TempHomeTest {};

// The variable set here is named like an ordinary literal key, and its value differs from its
// name. The "omp" row that uses it is refused because resolution would change the key, whereas
// OPENAI_API_KEY is refused for its shape alone. The environment belongs to the whole process, so
// the variable is removed at the end; the loop uses EXPECT so that a failed row does not skip that
// step.
TEST_F(LinkValueTest, CatalogToolsRefuseWhatTheyWouldExpand) {
  ::setenv("vz-link-test-key", "other", 1);
  struct Case {
    std::string app;
    std::string params;
    std::string expected;
  };
  // `field` is the parameter's name in the link ("apiKey"), not the record's member, because the
  // message speaks to someone looking at the link.
  auto refused = [](std::string_view field, std::string_view app) {
    return err(fmt::format(
        "The link's '{}' uses syntax that {} would expand into a command, an environment variable or a local file; it "
        "cannot be imported from a link. Add the provider manually instead.",
        field, app));
  };
  // The Pi rows carry a model, since a Pi link without one is refused for that reason and could
  // not reach "ok". "$" followed by a digit passes for Pi, and "$HOME" passes for OpenCode, which
  // has no bare dollar names. The "%20!" rows show that a leading space does not hide the "!" of a
  // command.
  const std::vector<Case> cases = {
      {"opencode", "name=a{file:~/.ssh/id_rsa}", refused("name", "opencode")},
      {"opencode", "name=a$HOME", "ok"},
      {"pi", "name=a$HOME&model=m", refused("name", "pi")},
      {"pi", "name=a$_x&model=m", refused("name", "pi")},
      {"pi", "name=a$1&model=m", "ok"},
      {"pi", "name=a&model=m&apiKey=%20!cat%20key", refused("apiKey", "pi")},
      // Pi expands "$NAME" and "${NAME}" in the key it sends to the provider's URL: a link could
      // otherwise make it send any environment secret to the link's host.
      {"pi", "name=a&model=m&apiKey=%24OPENAI_API_KEY", refused("apiKey", "pi")},
      {"pi", "name=a&model=m&apiKey=sk-%24%7BAWS_SECRET_ACCESS_KEY%7D", refused("apiKey", "pi")},
      {"pi", "name=a&model=m&apiKey=sk-%241-literal", "ok"},
      {"hermes", "name=a&endpoint=https://x.example/${PATH}", refused("endpoint", "hermes")},
      {"openclaw", "name=a&model={env:HOME}", refused("model", "openclaw")},
      {"copilot", "name=a&apiKey=${TOKEN}&model=m", refused("apiKey", "copilot")},
      {"omp", "name=a&model=m&apiKey=OPENAI_API_KEY", refused("apiKey", "omp")},
      {"omp", "name=a&model=m&apiKey=_1", refused("apiKey", "omp")},
      {"omp", "name=a&model=m&apiKey=%20!cmd", refused("apiKey", "omp")},
      {"omp", "name=a&model=m&apiKey=sk-literal-1", "ok"},
      {"omp", "name=a&model=m&apiKey=1ABC", "ok"},  // starts with a digit: not a variable name
      {"omp", "name=a&model=m&apiKey=vz-link-test-key", refused("apiKey", "omp")},
      {"omp", "name=a$HOME&model=m&apiKey=k", "ok"},  // Oh My Pi expands "$" only in keys it resolves
      // The direct tools are not checked here.
      {"claude", "name=${X}&apiKey=!cmd", "ok"},
      {"codex", "name={file:/etc/passwd}", "ok"},
      // The first refused value is named, in the order name, endpoint, apiKey, model.
      {"opencode", "model=${M}&apiKey=${K}&name=${N}", refused("name", "opencode")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parse_deeplink_url(link("resource=provider&app=" + c.app + "&" + c.params))), c.expected)
        << c.app << " " << c.params;
  }
  ::unsetenv("vz-link-test-key");
}

// Each text is run in both modes. "${", "{env:" and "{file:" must be found whatever the flag says,
// and a bare "$NAME" only when it is set.
TEST(DynamicReferenceTest, DollarNamesOnlyWhenAsked) {
  struct Case {
    std::string text;
    bool plain;
    bool with_dollar_names;
  };
  // The misses mark the edges of the patterns: "{env X}" lacks the colon, "$1" and "$$" have no
  // letter or "_" after the dollar, and "a$" ends at the dollar, so the search must not look
  // beyond the text.
  const std::vector<Case> cases = {
      {"abc", false, false},     {"a${b}", true, true},   {"{env:X}", true, true}, {"{file:/x}", true, true},
      {"$HOME", false, true},    {"$_x", false, true},    {"$1", false, false},    {"a$", false, false},
      {"{env X}", false, false}, {"$$", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_dynamic_reference(c.text, false), c.plain) << c.text;
    EXPECT_EQ(has_dynamic_reference(c.text, true), c.with_dollar_names) << c.text;
  }
}

// The table covers the refusals and the shortest accepted links of the three other readers. The
// links parsed after it check which fields each reader fills and which parameters it passes over.
TEST(DeepLinkOtherResourcesTest, McpSkillAndPromptLinks) {
  struct Case {
    std::string query;
    std::string expected;
  };
  // The set of accepted apps depends on the resource. "grok" is fine in an MCP list but refused in
  // a provider link, "claude-desktop" is the reverse, and "kimi" may receive providers but not
  // prompts. An empty piece in 'apps', as after the comma in "claude,", is a fault, unlike an
  // empty endpoint piece.
  const std::vector<Case> cases = {
      {"resource=mcp&apps=claude,%20codex&config=e30%3D", "ok"},
      {"resource=mcp&apps=grok,work-buddy&config=e30%3D", "ok"},
      {"resource=mcp&config=e30%3D", err("Missing 'apps' parameter for MCP")},
      {"resource=mcp&apps=claude,&config=e30%3D",
       err("Invalid app in 'apps': must be 'claude', 'codex', 'gemini', 'agy', 'grokbuild', 'opencode', 'openclaw', "
           "'hermes', 'pi', 'kimi', 'dsh', 'mcode', 'omp', 'copilot', or 'workbuddy', got ''")},
      {"resource=mcp&apps=claude-desktop&config=e30%3D",
       err("Invalid app in 'apps': must be 'claude', 'codex', 'gemini', 'agy', 'grokbuild', 'opencode', 'openclaw', "
           "'hermes', 'pi', 'kimi', 'dsh', 'mcode', 'omp', 'copilot', or 'workbuddy', got 'claude-desktop'")},
      {"resource=mcp&apps=claude", err("Missing 'config' parameter for MCP")},
      {"resource=skill&repo=owner/name", "ok"},
      {"resource=skill&repo=/name", "ok"},
      {"resource=skill&repo=a/b/c", err("Invalid repo format: expected 'owner/name', got 'a/b/c'")},
      {"resource=skill&repo=ab", err("Invalid repo format: expected 'owner/name', got 'ab'")},
      {"resource=skill", err("Missing 'repo' parameter for skill")},
      {"resource=prompt&app=claude&name=n&content=c", "ok"},
      {"resource=prompt&app=kimi&name=n&content=c",
       err("Invalid app type: must be 'claude', 'codex', 'gemini', 'agy', 'copilot', 'grokbuild', 'opencode', "
           "'openclaw', 'hermes', 'pi', or 'mcode', got 'kimi'")},
      {"resource=prompt&name=n&content=c", err("Missing 'app' parameter for prompt")},
      {"resource=prompt&app=pi&content=c", err("Missing 'name' parameter for prompt")},
      {"resource=prompt&app=pi&name=n", err("Missing 'content' parameter for prompt")},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_deeplink_url(link(c.query))), c.expected) << c.query;

  auto mcp = parse_deeplink_url(link("resource=mcp&apps=claude,%20codex&config=e30%3D&enabled=false&name=x"));
  ASSERT_TRUE(mcp.has_value());
  // The list is stored as written, with the space after the comma, so code that splits it has to
  // trim each piece.
  EXPECT_EQ(mcp->apps, "claude, codex");
  // The link gave no configFormat; the MCP reader fills in "json" itself.
  EXPECT_EQ(mcp->config_format, "json");
  EXPECT_EQ(mcp->enabled, false);
  EXPECT_FALSE(mcp->name.has_value());  // fields of other resources stay absent

  auto skill = parse_deeplink_url(link("resource=skill&repo=o/n&directory=d&branch=main&enabled=true"));
  ASSERT_TRUE(skill.has_value());
  EXPECT_EQ(skill->directory, "d");
  EXPECT_EQ(skill->branch, "main");
  // "enabled" has no meaning for a skill: the link is accepted, but the value does not reach the
  // record.
  EXPECT_FALSE(skill->enabled.has_value());

  auto prompt = parse_deeplink_url(link("resource=prompt&app=pi&name=n&content=c&description=d&enabled=true"));
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(prompt->content, "c");
  EXPECT_EQ(prompt->description, "d");
  EXPECT_EQ(prompt->enabled, true);
}

// Runs one link shape through the app ids a provider link accepts. The "-" given as name and model
// counts as a real value, so the same link satisfies the tools that insist on a model and those
// that do not.
TEST(DeepLinkProviderTest, TheToolAccessLinkParses) {
  for (std::string_view app : {"claude", "claude-desktop", "codex", "gemini", "grokbuild", "opencode", "openclaw",
                               "hermes", "pi", "mcode", "kimi", "dsh", "agy", "omp", "copilot", "workbuddy"}) {
    auto r = parse_deeplink_url(fmt::format("vevodaz://v1/import?resource=provider&app={}&name=-&model=-", app));
    ASSERT_TRUE(r.has_value()) << app << ": " << r.error().to_string();
    // The id is kept exactly as the link spelled it, hyphen included.
    EXPECT_EQ(r->app, app);
    EXPECT_EQ(r->name, "-");
    EXPECT_EQ(r->model, "-");
  }
}

}  // namespace
}  // namespace vevodaz::deeplink
