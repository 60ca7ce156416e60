/*
 * Tests MCP server edits, mostly from end to end: profile files are written under a temporary
 * home, sync_mcp_and_commit runs, and the files are compared byte for byte. Where nothing may
 * change, a snapshot of the .dsh tree before the call is compared with one after it. The cases
 * rely on the "desktop" profile being a target even when its file does not exist yet. The last
 * test works on strings and calls the text functions directly.
 */
#include "engine/tools/dsh_config/mcp_items.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>

#include "testing/fake_process_table.h"
#include "testing/temp_home.h"

namespace vevodaz::dsh_config {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::read_file;

// `type` has no counterpart in kFetchItem: it is not stored, and `transport` stands in its place.
const char* kFetch = R"({"type": "stdio", "command": "uvx", "args": ["mcp-server-fetch"], "env": {"K": "v"}})";

// Key order is part of the expectation: the spec's keys in their own order, then serverName and
// transport, which mcp_edit sets last. The plugin name is in quotes because a plain YAML scalar
// cannot begin with "@".
const std::string kFetchItem =
    "- insert:\n"
    "    - id: vevodaz-mcp-fetch\n"
    "      name: \"@deepseek-ai/dsh-mcp-client\"\n"
    "      config:\n"
    "        command: uvx\n"
    "        args:\n"
    "          - mcp-server-fetch\n"
    "        env:\n"
    "          K: v\n"
    "        serverName: fetch\n"
    "        transport: stdio\n";

class DshMcpTest : public testing::TempHomeTest {
 protected:
  fs::path profile(std::string_view name) const {
    return home_.path() / ".dsh/profiles" / std::string(name) / "cordis.patch.yml";
  }
  void write(std::string_view name, std::string_view text) const {
    home_.write(".dsh/profiles/" + std::string(name) + "/cordis.patch.yml", text);
  }
  // Maps each regular file's path to its contents. Equal snapshots mean no file was added, removed
  // or altered; empty directories do not show.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    // The directory iterator throws on a missing path. With no tree at all the result is an empty
    // map, which the refusal test below counts on.
    if (!fs::exists(home_.path() / ".dsh")) return out;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path() / ".dsh")) {
      if (entry.is_regular_file()) out[entry.path().string()] = *read_file(entry.path());
    }
    return out;
  }

  testing::FakeProcessTable processes_;
};

TEST_F(DshMcpTest, AddsAStdioServerToEveryProfile) {
  write("web", "# web\n");
  auto result = sync_mcp_and_commit("fetch", bj::parse(kFetch));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // The existing comment stays on top and the item is appended after it; the desktop file is
  // created with the item alone.
  EXPECT_EQ(read_file(profile("web")), "# web\n" + kFetchItem);
  EXPECT_EQ(read_file(profile("desktop")), kFetchItem);
  // Writing it again keeps the values (the managed keys come back after serverName) and then
  // settles: a third write changes nothing.
  ASSERT_TRUE(sync_mcp_and_commit("fetch", bj::parse(kFetch)).has_value());
  auto item = existing_mcp_entry(*read_file(profile("desktop")), "fetch");
  ASSERT_TRUE(item.has_value() && item->has_value());
  // Compared as values because the key order in the text has changed by now. kFetchItem is itself
  // a valid profile text, so it can be read the same way.
  EXPECT_EQ(**item, **existing_mcp_entry(kFetchItem, "fetch"));
  auto before = snapshot();
  ASSERT_TRUE(sync_mcp_and_commit("fetch", bj::parse(kFetch)).has_value());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DshMcpTest, RefusesSseAndBadNamesBeforeLockingAnything) {
  struct Case {
    std::string name;
    const char* spec;
    std::string message;
  };
  const std::string names = "无效输入: DeepSeek Harness MCP names must contain 1\u201332 letters, digits, '-' or '_'";
  // The stdio spec without a command shows that the general check speaks before the naming rule.
  // The name of 33 letters is one over the limit, and the accented one is short enough but not
  // ASCII.
  for (const Case& c :
       {Case{"fetch", R"({"type": "sse", "url": "https://x/sse"})",
             "无效输入: DeepSeek Harness supports stdio and Streamable HTTP MCP; use an HTTP endpoint instead of SSE"},
        Case{"fetch", R"({"type": "stdio"})", "MCP 校验失败: stdio 类型的 MCP 服务器缺少 command 字段"},
        Case{std::string(33, 'a'), kFetch, names}, Case{"a.b", kFetch, names}, Case{"a b", kFetch, names},
        Case{"f\u00e9tch", kFetch, names}, Case{"", kFetch, names}}) {
    auto result = sync_mcp_and_commit(c.name, bj::parse(c.spec));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().to_string(), c.message) << c.name;
  }
  // Looked at once after the loop: none of the refused calls may have left a file under .dsh.
  EXPECT_TRUE(snapshot().empty());
  // 32 characters is the longest name allowed. This call does write files, so it has to follow the
  // check for an empty snapshot.
  EXPECT_TRUE(sync_mcp_and_commit(std::string(32, 'a') + "", bj::parse(kFetch)).has_value());
}

TEST_F(DshMcpTest, UpdatesKeepUnmanagedKeysAndEnableTheServer) {
  // Holds both kinds of keys: `command` and `cwd` are managed and must go, although the new spec
  // mentions neither, while `timeout` is not managed and must stay.
  const std::string disabled =
      "- id: my-fetch\n  name: '@deepseek-ai/dsh-mcp-client'\n  disabled: true\n"
      "  config: {serverName: fetch, command: old, cwd: /tmp, timeout: 30}\n";
  write("web", disabled);
  // The leading comment is no part of the item, so the two copies still agree.
  write("desktop", "# desktop\n" + disabled);
  auto result = sync_mcp_and_commit("fetch", bj::parse(R"({"type": "http", "url": "https://mcp.example.com/x"})"));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // What is left of `config` keeps its place, then come the spec's url and the transport. The
  // single quotes around the plugin name turn into double ones because the whole item is written
  // anew.
  const std::string updated =
      "- id: my-fetch\n"
      "  name: \"@deepseek-ai/dsh-mcp-client\"\n"
      "  config:\n"
      "    serverName: fetch\n"
      "    timeout: 30\n"
      "    url: https://mcp.example.com/x\n"
      "    transport: streamable-http\n";
  EXPECT_EQ(read_file(profile("web")), updated);
  EXPECT_EQ(read_file(profile("desktop")), "# desktop\n" + updated);
}

TEST_F(DshMcpTest, RemovalTakesOutTheItemOrItsWrapper) {
  // Here the server shares its `insert` list with another one, so only its element may go, and the
  // rest of the list is rewritten in block style. In the desktop profile below it is alone, so the
  // whole wrapper goes.
  const std::string two =
      "- insert:\n    - {id: a, name: '@deepseek-ai/dsh-mcp-client', config: {serverName: fetch}}\n"
      "    - {id: b, name: '@deepseek-ai/dsh-mcp-client', config: {serverName: other}}\n- id: keep\n";
  write("web", two);
  write("desktop", "- insert:\n    - {id: a, name: '@deepseek-ai/dsh-mcp-client', config: {serverName: fetch}}\n- id: keep\n");
  ASSERT_TRUE(sync_mcp_and_commit("fetch", std::nullopt).has_value());
  EXPECT_EQ(read_file(profile("web")),
            "- insert:\n"
            "    - id: b\n"
            "      name: \"@deepseek-ai/dsh-mcp-client\"\n"
            "      config:\n"
            "        serverName: other\n"
            "- id: keep\n");
  EXPECT_EQ(read_file(profile("desktop")), "- id: keep\n");
  // Removing what no profile holds changes nothing; with no profile files nothing is created.
  auto before = snapshot();
  ASSERT_TRUE(sync_mcp_and_commit("fetch", std::nullopt).has_value());
  EXPECT_EQ(snapshot(), before);
  // With the tree gone no target file exists, and the removal has to return before creating
  // anything.
  fs::remove_all(home_.path() / ".dsh");
  ASSERT_TRUE(sync_mcp_and_commit("fetch", std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(home_.path() / ".dsh"));
}

TEST_F(DshMcpTest, AProfileWithoutTheItemGetsTheAuthoritativeCopy) {
  // The only copy is a top-level item with an id and a `note` of its own; both must turn up in the
  // profiles that lack the server.
  write("web", "- {id: custom-id, name: '@deepseek-ai/dsh-mcp-client', note: mine, config: {serverName: fetch, command: x}}\n");
  write("acp", "# acp\n");
  ASSERT_TRUE(sync_mcp_and_commit("fetch", bj::parse(R"({"command": "y"})")).has_value());
  // The copy goes in with command x and is then updated to y, so serverName, which was there
  // before, comes first. Plain y is a boolean to YAML 1.1 readers, and the quotes are part of the
  // expected text. The spec has no type and no url, which gives stdio.
  const std::string item =
      "    - id: custom-id\n"
      "      name: \"@deepseek-ai/dsh-mcp-client\"\n"
      "      note: mine\n"
      "      config:\n"
      "        serverName: fetch\n"
      "        command: \"y\"\n"
      "        transport: stdio\n";
  EXPECT_EQ(read_file(profile("acp")), "# acp\n- insert:\n" + item);
  EXPECT_EQ(read_file(profile("desktop")), "- insert:\n" + item);
}

TEST_F(DshMcpTest, CopiesMustAgree) {
  write("web", "- {id: m, name: '@deepseek-ai/dsh-mcp-client', config: {serverName: fetch, command: x}}\n");
  // Same values as in web, but in block style and with another key order on both levels. This must
  // count as agreement.
  write("desktop", "- config: {command: x, serverName: fetch}\n  name: '@deepseek-ai/dsh-mcp-client'\n  id: m\n");
  ASSERT_TRUE(sync_mcp_and_commit("fetch", bj::parse(R"({"command": "x"})")).has_value());

  // The sync above has rewritten both files; only desktop is changed by hand now, so web serves as
  // the reference and desktop is named as the one that differs.
  write("desktop", "- {id: m, name: '@deepseek-ai/dsh-mcp-client', config: {serverName: fetch, command: hand-edited}}\n");
  auto before = snapshot();
  auto result = sync_mcp_and_commit("fetch", bj::parse(R"({"command": "z"})"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().key(), "dsh.mcp_diverged");
  // to_string gives the Chinese text followed by the English one in brackets. Both name the
  // differing profile first, then the one it was compared with.
  EXPECT_EQ(result.error().to_string(),
            "MCP 服务器 'fetch' 在 profile 'desktop' 里的配置与 'web' 不同；改写会覆盖你在 DeepSeek Harness 里对 'desktop' "
            "做的修改。请先在 DeepSeek Harness 里把两者改成一致，或手动编辑 profiles/desktop/cordis.patch.yml。 (MCP server "
            "'fetch' differs between the 'desktop' and 'web' profiles; writing would discard your changes in 'desktop'. "
            "Make them identical in DeepSeek Harness, or edit profiles/desktop/cordis.patch.yml directly.)");
  // Web is unchanged too, although its own edit would have been possible.
  EXPECT_EQ(snapshot(), before);
}

TEST(DshMcpItems, EditRefusals) {
  struct Case {
    std::string text;
    bool remove;
    std::string message;
  };
  const std::string native = "- {name: '@deepseek-ai/dsh-mcp-client', config: {serverName: fetch}}\n";
  // The missing id is refused for an update and a removal alike. The next two cases clash on an
  // id: once the one a new item would get is held by an unrelated item, once a nested element
  // repeats the matched item's id. In the last case the server is found through its tags, so the
  // refusal comes from the splice and not from the search.
  for (const Case& c :
       {Case{native, false, "配置错误: Assign an id to this native MCP entry before editing it in Vevodaz"},
        Case{native, true, "配置错误: Assign an id to this native MCP entry before editing it in Vevodaz"},
        Case{"- {id: vevodaz-mcp-fetch, note: another purpose}\n", false,
             "并发冲突: DeepSeek Harness plugin id 'vevodaz-mcp-fetch' is already in use"},
        Case{"- {id: a, name: '@deepseek-ai/dsh-mcp-client', config: {serverName: fetch}}\n- insert: [{id: a}]\n", false,
             "并发冲突: DeepSeek Harness plugin id 'a' is already in use"},
        Case{"- {id: a, name: '@deepseek-ai/dsh-mcp-client', config: {serverName: fetch}}\n"
             "- {id: b, name: '@deepseek-ai/dsh-mcp-client', config: {serverName: fetch}}\n",
             false, "配置错误: Duplicate DeepSeek Harness MCP server 'fetch'"},
        Case{"- {id: a, name: !n '@deepseek-ai/dsh-mcp-client', config: !c {serverName: fetch}}\n", false,
             "配置错误: This DeepSeek Harness profile entry uses YAML tags (such as !!js), anchors or aliases; edit it in "
             "cordis.patch.yml directly"}}) {
    // Goes straight to mcp_edit, without spec validation, locks or files.
    auto out = mcp_edit(c.text, "fetch", c.remove ? std::nullopt : std::optional<bj::value>(bj::parse(kFetch)));
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().to_string(), c.message) << c.text;
  }
  auto source = existing_mcp_entry("- {id: a, name: '@deepseek-ai/dsh-mcp-client', config: {serverName: fetch}}\n", "fetch");
  ASSERT_TRUE(source.has_value() && source->has_value());
  // The item in the target text is not an MCP server at all; sharing the id is enough for the
  // refusal.
  auto taken = insert_mcp_entry("- id: a\n", **source);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().to_string(), "并发冲突: DeepSeek Harness plugin id 'a' is already in use");
  // The "? [k]" line makes a sequence the key of a mapping, which JSON cannot express. The item is
  // still found, since its name and serverName are plain strings.
  auto dynamic = existing_mcp_entry(
      "- id: a\n  name: '@deepseek-ai/dsh-mcp-client'\n  config:\n    serverName: fetch\n    ? [k]\n    : v\n", "fetch");
  ASSERT_TRUE(dynamic.has_value() && dynamic->has_value());
  // The target list is empty, so no id can clash and the refusal is due to the source alone.
  auto refused = insert_mcp_entry("[]\n", **dynamic);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "配置错误: This DeepSeek Harness MCP entry contains dynamic YAML; edit it in DeepSeek Harness");
}

}  // namespace
}  // namespace vevodaz::dsh_config
