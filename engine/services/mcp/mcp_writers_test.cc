/*
 * Exercises the Claude, Gemini, Codex and Grok Build writers directly, without a database or the
 * service in between. Shared cases run over a table of writers and cover an absent tool, an
 * unreadable file and file modes; the tests after them pin down each format's own conversions. A
 * test usually lays down a file under a temporary home, calls sync or remove, and compares the
 * resulting bytes or parsed entries. Several compare whole files, because whatever the user wrote
 * around the managed entry has to survive.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/json5/reader.h"
#include "engine/services/mcp/claude_mcp.h"
#include "engine/services/mcp/codex_mcp.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::mcp {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;

// For input the test expects to be valid, as the result is dereferenced unchecked. The reader
// takes plain JSON, so text with comments has to go through blank_comments first.
boost::json::value parse(std::string_view text) { return *formats::json::parse(text); }
std::string compact(const boost::json::value& v) { return *formats::json::write_compact(v); }

// The path is relative to the directory the test runs in; a missing file becomes a marker text
// that then fails the comparison against the golden file.
std::string source_file(const char* name) {
  return read_file(fs::path("mcp/testdata") / name).value_or("<missing testdata>");
}

// One writer behind a uniform face, for the cases every tool shares.
struct Writer {
  const char* name;
  fs::path dir;   // relative to the home: the tool's directory
  fs::path file;  // relative to the home: the file written
  std::function<Result<void>(std::string_view, const boost::json::value&)> sync;
  std::function<Result<void>(std::string_view)> remove;
};

// The order is relied on: later tests pick writers by index, with 0 for Claude, 1 for Gemini, 2
// for Codex and 3 for Grok Build. Claude's directory marks the tool as present, while its file
// lies beside that directory and not in it.
std::vector<Writer> writers() {
  return {
      {"claude", ".claude", ".claude.json", claude::sync_single_server_to_claude, claude::remove_server_from_claude},
      {"gemini", ".gemini", ".gemini/settings.json", gemini::sync_single_server_to_gemini,
       gemini::remove_server_from_gemini},
      {"codex", ".codex", ".codex/config.toml", codex::sync_single_server_to_codex, codex::remove_server_from_codex},
      {"grokbuild", ".grok", ".grok/config.toml", grokbuild::sync_single_server_to_grokbuild,
       grokbuild::remove_server_from_grokbuild},
  };
}

class McpWritersTest : public testing::TempHomeTest {};

TEST_F(McpWritersTest, NothingHappensWhileTheToolIsAbsent) {
  for (const Writer& w : writers()) {
    // The temporary home has none of the tool directories, so success here means "nothing to do";
    // a writer that created its file anyway would be caught below.
    ASSERT_TRUE(w.sync("a", parse(R"({"command":"npx"})"))) << w.name;
    ASSERT_TRUE(w.remove("a")) << w.name;
    EXPECT_FALSE(fs::exists(home_.path() / w.file)) << w.name;
  }
}

// A file the engine cannot read is never taken for a missing one: `.claude.json` is all of Claude
// Code's state, and a write holding only "mcpServers" would replace it.
TEST_F(McpWritersTest, UnreadableFileIsAnIoErrorAndStays) {
  for (const Writer& w : writers()) {
    fs::create_directories(home_.path() / w.dir);
    const fs::path file = home_.path() / w.file;
    // The two links point at each other, for example .claude.json to .claude.json.loop and back,
    // so opening the file fails with a loop error and not with "not found". Unlike a file with its
    // permissions taken away, this also fails for root.
    fs::create_symlink(file.filename().string() + ".loop", file);
    fs::create_symlink(file.filename(), file.string() + ".loop");
    auto synced = w.sync("a", parse(R"({"command":"npx"})"));
    ASSERT_FALSE(synced) << w.name;
    EXPECT_TRUE(synced.error().to_string().starts_with("IO 错误: " + file.string())) << synced.error().to_string();
    auto removed = w.remove("a");
    ASSERT_FALSE(removed) << w.name;
    // Replacing the file by a rename would have put a regular file where the link was, so the link
    // still being there shows that nothing was written.
    EXPECT_TRUE(fs::is_symlink(file)) << w.name;
  }
}

// New files hold tokens ("env", "headers"): created owner-only. An existing file keeps its mode.
TEST_F(McpWritersTest, NewFilesArePrivateExistingOnesKeepTheirMode) {
  for (const Writer& w : writers()) {
    fs::create_directories(home_.path() / w.dir);
    const fs::path file = home_.path() / w.file;
    ASSERT_TRUE(w.sync("a", parse(R"({"command":"npx","env":{"TOKEN":"t"}})"))) << w.name;
    EXPECT_EQ(file_mode(file), 0600u) << w.name;
    ::chmod(file.c_str(), 0644);
    // The second write meets a file at 0644, a mode different from the 0600 used for new ones, so
    // a writer that applied its creation mode again would fail the next check.
    ASSERT_TRUE(w.sync("b", parse(R"({"type":"http","url":"https://b.example"})"))) << w.name;
    EXPECT_EQ(file_mode(file), 0644u) << w.name;
  }
}

TEST_F(McpWritersTest, NewFilesBytes) {
  fs::create_directories(home_.path() / ".claude");
  fs::create_directories(home_.path() / ".gemini");
  const auto spec = parse(R"({"type":"http","url":"U","headers":{"H":"v"}})");
  ASSERT_TRUE(claude::sync_single_server_to_claude("a", spec));
  // The whole text is compared, which fixes the two-space indent, the key order and the absence of
  // a final newline.
  EXPECT_EQ(read_file(home_.path() / ".claude.json").value_or(""),
            "{\n  \"mcpServers\": {\n    \"a\": {\n      \"type\": \"http\",\n      \"url\": \"U\",\n"
            "      \"headers\": {\n        \"H\": \"v\"\n      }\n    }\n  }\n}");
  // The same spec comes out differently for Gemini: "type" is gone, "url" has become "httpUrl" and
  // a "timeout" of 60000 has been added.
  ASSERT_TRUE(gemini::sync_single_server_to_gemini("a", spec));
  EXPECT_EQ(read_file(home_.path() / ".gemini/settings.json").value_or(""),
            "{\n  \"mcpServers\": {\n    \"a\": {\n      \"httpUrl\": \"U\",\n"
            "      \"headers\": {\n        \"H\": \"v\"\n      },\n      \"timeout\": 60000\n    }\n  }\n}");
}

// A hand-made file, one server written and one removed: only those entries change.
TEST_F(McpWritersTest, GoldenWriteAndRemoval) {
  // The starting file is a bare name that source_file looks up in the testdata directory, while
  // the two golden paths are written out in full.
  struct Case {
    const char* before;
    const char* golden_write;
    const char* golden_remove;
    fs::path file;
    Writer writer;
  };
  auto all = writers();
  const std::vector<Case> cases = {
      {"claude_before.json", "mcp/testdata/claude_after_write.json", "mcp/testdata/claude_after_remove.json", ".claude.json",
       all[0]},
      {"gemini_before.json", "mcp/testdata/gemini_after_write.json", "mcp/testdata/gemini_after_remove.json",
       ".gemini/settings.json", all[1]},
      {"codex_before.toml", "mcp/testdata/codex_after_write.toml", "mcp/testdata/codex_after_remove.toml",
       ".codex/config.toml", all[2]},
      {"grok_before.toml", "mcp/testdata/grok_after_write.toml", "mcp/testdata/grok_after_remove.toml", ".grok/config.toml",
       all[3]},
  };
  // One spec serves all four tools, so the golden files show how each format treats the same
  // arguments, environment and "tool_timeout_sec".
  const auto spec = parse(R"({"command":"npx","args":["-y","pkg"],"env":{"K":"v"},"tool_timeout_sec":30})");
  for (const Case& c : cases) {
    // The test goes on to set mode 0640, which is neither the 0600 of a new file nor a common
    // default, so a mode that was not carried over shows up.
    const fs::path file = home_.write(c.file, source_file(c.before));
    ::chmod(file.c_str(), 0640);
    auto synced = c.writer.sync("added", spec);
    ASSERT_TRUE(synced) << c.writer.name << ": " << synced.error().to_string();
    EXPECT_GOLDEN(file, c.golden_write, 0640);
    // The removal works on the file the sync has just written, so the second golden file contains
    // both edits and depends on the first step.
    ASSERT_TRUE(c.writer.remove("stale")) << c.writer.name;
    EXPECT_GOLDEN(file, c.golden_remove, 0640);
  }
}

// A sync and un-sync of one server gives back the file as it was, byte for byte, however the
// user's "mcpServers" was laid out.
TEST_F(McpWritersTest, ClaudeSyncThenUnsyncGivesTheFileBack) {
  fs::create_directories(home_.path() / ".claude");
  // The layouts are an empty object on one line, an object with an entry, an empty object broken
  // over two lines with a final newline, and a file without any whitespace.
  const std::vector<std::string> befores = {
      "{\n  \"numStartups\": 3,\n  \"mcpServers\": {},\n  \"userID\": \"u\"\n}",
      "{\n  \"mcpServers\": {\n    \"mine\": {\n      \"type\": \"stdio\",\n      \"command\": \"x\"\n    }\n  },\n  \"n\": 1\n}",
      "{\n  \"mcpServers\": {\n  },\n  \"n\": 1\n}\n",
      "{\"mcpServers\":{},\"n\":1}",
  };
  for (const std::string& before : befores) {
    const fs::path file = home_.write(".claude.json", before);
    // Repeating the cycle catches drift, such as a blank or line break left behind on each round,
    // and the comparison inside the loop tells which round began it.
    for (int cycle = 0; cycle < 3; ++cycle) {
      ASSERT_TRUE(claude::sync_single_server_to_claude("a", parse(R"({"type":"stdio","command":"npx","args":["-y"]})")));
      ASSERT_TRUE(claude::remove_server_from_claude("a"));
      EXPECT_EQ(read_file(file).value_or(""), before) << "cycle " << cycle;
    }
  }
}

TEST_F(McpWritersTest, ClaudeEntriesAndRootErrors) {
  fs::create_directories(home_.path() / ".claude");
  struct Case {
    std::string before;
    std::string error;  // empty: success
    std::string servers;
  };
  // A sync also tidies the entries already there: a spec wrapped in "server" is unwrapped, and
  // "description" and "tags" are dropped. A "mcpServers" that is text is replaced by an object. A
  // single entry that is no object, or whose "server" is none, refuses the whole write, and so
  // does a root that is an array.
  const std::vector<Case> cases = {
      {R"({"mcpServers":{"u":{"server":{"command":"x"},"enabled":true,"name":"n"}}})", "",
       R"({"u":{"command":"x"},"a":{"command":"npx"}})"},
      {R"({"mcpServers":{"u":{"command":"x","description":"d","tags":[]}}})", "",
       R"({"u":{"command":"x"},"a":{"command":"npx"}})"},
      {R"({"mcpServers":"text"})", "", R"({"a":{"command":"npx"}})"},
      {R"({"mcpServers":{"u":"text"}})", "MCP 校验失败: MCP 服务器 'u' 不是对象", ""},
      {R"({"mcpServers":{"u":{"server":1}}})", "MCP 校验失败: MCP 服务器 'u' server 字段不是对象", ""},
      {"[1]", "配置错误: ~/.claude.json 根必须是对象", ""},
  };
  for (const Case& c : cases) {
    const fs::path file = home_.write(".claude.json", c.before);
    auto r = claude::sync_single_server_to_claude("a", parse(R"({"command":"npx"})"));
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.before;
      EXPECT_EQ(r.error().to_string(), c.error);
      // A refused write must leave the old bytes in place, including the entry that caused the
      // refusal.
      EXPECT_EQ(read_file(file).value_or(""), c.before);
      continue;
    }
    ASSERT_TRUE(r) << c.before << ": " << r.error().to_string();
    EXPECT_EQ(compact(parse(read_file(file).value_or("")).at("mcpServers")), c.servers) << c.before;
  }
}

// Claude Code's own lock directory "<file>.lock" is taken around the edit: one left behind by a
// holder that died (older than ten seconds) is broken at once, and ours is gone afterwards.
TEST_F(McpWritersTest, ClaudeBreaksAStaleLockDirectoryAndRemovesItsOwn) {
  fs::create_directories(home_.path() / ".claude");
  const fs::path file = home_.write(".claude.json", R"({"mcpServers":{}})");
  const fs::path lock = home_.path() / ".claude.json.lock";
  fs::create_directory(lock);
  struct timespec old_times[2];
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &old_times[0]), 0);
  // Eleven seconds back is just past the ten-second limit, so the directory counts as stale
  // without the test having to wait.
  old_times[0].tv_sec -= 11;
  // utimensat takes the access time first and the modification time second; both are set to the
  // same old moment.
  old_times[1] = old_times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), old_times, 0), 0);

  ASSERT_TRUE(claude::sync_single_server_to_claude("a", parse(R"({"command":"npx"})")));
  EXPECT_EQ(compact(parse(read_file(file).value_or("")).at("mcpServers")), R"({"a":{"command":"npx"}})");
  // The stale directory was at this same path, so its absence shows both that it was broken and
  // that the writer's own lock was released.
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(McpWritersTest, GeminiEntryForm) {
  fs::create_directories(home_.path() / ".gemini");
  struct Case {
    std::string spec;
    std::string entry;
  };
  // The expected timeouts fit a rule of taking the larger of a startup and a tool limit in
  // milliseconds, with 10000 and 60000 used where one is missing. So 20 s and 30 s give 30000, 1.5
  // s and a negative tool limit give 1500, and a negative tool limit alone gives 10000. Seconds
  // win over milliseconds, and the unused millisecond key then stays in the entry; seconds given
  // as text are passed over. A value too large for the range ends at the highest unsigned 64-bit
  // number.
  const std::vector<Case> cases = {
      {R"({"type":"http","url":"U","headers":{"A":"1"}})", R"({"httpUrl":"U","headers":{"A":"1"},"timeout":60000})"},
      {R"({"type":"sse","url":"U"})", R"({"url":"U","timeout":60000})"},
      {R"({"url":"U"})", R"({"url":"U","timeout":60000})"},
      {R"({"command":"C","startup_timeout_sec":20,"tool_timeout_sec":30})", R"({"command":"C","timeout":30000})"},
      {R"({"command":"C","startup_timeout_sec":1.5,"tool_timeout_ms":-5})", R"({"command":"C","timeout":1500})"},
      {R"({"command":"C","tool_timeout_ms":-5})", R"({"command":"C","timeout":10000})"},
      {R"({"command":"C","startup_timeout_sec":"20","startup_timeout_ms":70000})", R"({"command":"C","timeout":70000})"},
      {R"({"command":"C","startup_timeout_sec":20,"startup_timeout_ms":70000})",
       R"({"command":"C","startup_timeout_ms":70000,"timeout":60000})"},
      {R"({"command":"C","tool_timeout_sec":1e300})", R"({"command":"C","timeout":18446744073709551615})"},
      {R"({"command":"C","name":"n","enabled":true})", R"({"command":"C","timeout":60000})"},
  };
  for (const Case& c : cases) {
    // Starting without a file keeps one case's entry for "a" from affecting the next.
    fs::remove(home_.path() / ".gemini/settings.json");
    ASSERT_TRUE(gemini::sync_single_server_to_gemini("a", parse(c.spec))) << c.spec;
    auto root = parse(read_file(home_.path() / ".gemini/settings.json").value_or(""));
    EXPECT_EQ(compact(root.at("mcpServers").at("a")), c.entry) << c.spec;
  }
}

// The user's own "timeout" on an entry without any timeout source survives every rewrite, and so
// does the one written earlier from a spec.
TEST_F(McpWritersTest, GeminiKeepsTimeoutsOfOtherEntries) {
  const fs::path file = home_.write(".gemini/settings.json",
                                    R"({"mcpServers":{"u":{"command":"x","timeout":5000},"r":{"httpUrl":"U"}}})");
  // Ninety seconds lie above the 60000 default, so the 90000 expected below can come only from the
  // spec.
  ASSERT_TRUE(gemini::sync_single_server_to_gemini("a", parse(R"({"command":"C","tool_timeout_sec":90})")));
  // Removing an id that is not there must succeed, and it gives the writer a second chance to
  // disturb the other entries.
  ASSERT_TRUE(gemini::remove_server_from_gemini("absent"));
  // "u" keeps its 5000 and "r" gains no timeout, so the default is applied to the server being
  // written and not to its neighbours.
  EXPECT_EQ(compact(parse(read_file(file).value_or("")).at("mcpServers")),
            R"({"u":{"command":"x","timeout":5000},"r":{"httpUrl":"U"},"a":{"command":"C","timeout":90000}})");
}

// settings.json as people keep it: comments (which Gemini CLI strips) and servers of their own
// with keys the engine does not write. A sync adds only our entry; the un-sync gives back the
// file byte for byte.
TEST_F(McpWritersTest, GeminiSyncThenUnsyncGivesTheFileBack) {
  fs::create_directories(home_.path() / ".gemini");
  const std::vector<std::string> befores = {
      "{\n  // my settings\n  \"theme\": \"GitHub\", /* dark later */\n  \"mcpServers\": {\n"
      "    // local tools\n    \"files\": {\"command\": \"npx\", \"trust\": true}\n  }\n}\n",
      "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"httpUrl\": \"https://d.example/mcp\",\n"
      "      \"description\": \"Docs\",\n      \"type\": \"http\"\n    },\n"
      "    \"local\": {\n      \"command\": \"node\",\n      \"args\": [\"s.js\"]\n    }\n  }\n}",
      "/* top */ {\"mcpServers\": {}}",
  };
  for (const std::string& before : befores) {
    const fs::path file = home_.write(".gemini/settings.json", before);
    auto synced = gemini::sync_single_server_to_gemini("a", parse(R"({"type":"stdio","command":"C"})"));
    ASSERT_TRUE(synced) << before << ": " << synced.error().to_string();
    const std::string written = read_file(file).value_or("");
    // The strict reader would reject the comments the writer has preserved, so they are blanked
    // out before parsing.
    auto root = formats::json::parse(*formats::json5::blank_comments(written));
    ASSERT_TRUE(root) << written;
    const auto& servers = root->at("mcpServers").as_object();
    EXPECT_EQ(compact(servers.at("a")), R"({"command":"C","timeout":60000})") << written;
    auto original = formats::json::parse(*formats::json5::blank_comments(before));
    // The user's entries are compared by value here, while the sync has a neighbour in the object;
    // the byte comparison comes after the removal.
    for (const auto& member : original->at("mcpServers").as_object()) {
      EXPECT_EQ(compact(servers.at(member.key())), compact(member.value())) << written;
    }
    // The removal also has to take back the comma and whitespace that the insertion added, or the
    // text would differ from the original.
    ASSERT_TRUE(gemini::remove_server_from_gemini("a"));
    EXPECT_EQ(read_file(file).value_or(""), before);
  }
}

TEST_F(McpWritersTest, CodexTables) {
  fs::create_directories(home_.path() / ".codex");
  struct Case {
    std::string spec;
    std::string toml;
  };
  // Plain keys come before the sub-table, since in TOML a key after "[mcp_servers.a.env]" would
  // belong to that table. Without a "type", a "command" makes the server stdio and its "url" is
  // dropped; "env_vars" is kept for stdio and left out for a URL server. A number among "args" is
  // skipped and the strings stay. 9223372036854775808 is one more than a signed 64-bit integer can
  // hold, so it is written as a float. An object of strings becomes an inline table, while the
  // empty array, null and the mixed values are left out.
  const std::vector<Case> cases = {
      {R"({"command":"npx","args":["-y","pkg"],"env":{"K":"v"}})",
       "[mcp_servers.a]\ncommand = \"npx\"\nargs = [\"-y\", \"pkg\"]\n\n[mcp_servers.a.env]\nK = \"v\"\n"},
      {R"({"type":"http","url":"U","headers":{"Authorization":"A"}})",
       "[mcp_servers.a]\nurl = \"U\"\n\n[mcp_servers.a.http_headers]\nAuthorization = \"A\"\n"},
      {R"({"type":"sse","url":"U"})", "[mcp_servers.a]\nurl = \"U\"\n"},
      {R"({"type":"streamable-http","url":"U"})", "[mcp_servers.a]\nurl = \"U\"\n"},
      {R"({"command":"C","url":"U"})", "[mcp_servers.a]\ncommand = \"C\"\n"},
      {R"({"url":"U","env_vars":["A"]})", "[mcp_servers.a]\nurl = \"U\"\n"},
      {R"({"command":"C","env_vars":["A","B"],"enabled":false})",
       "[mcp_servers.a]\ncommand = \"C\"\nenv_vars = [\"A\", \"B\"]\nenabled = false\n"},
      {R"({"command":"C","timeout":30,"autoApprove":["x"]})", "[mcp_servers.a]\ncommand = \"C\"\n"},
      {R"({"command":"C","args":["a",1,"b"]})", "[mcp_servers.a]\ncommand = \"C\"\nargs = [\"a\", \"b\"]\n"},
      {R"({"command":"C","tags":[],"opts":{"a":1},"x":null,"mixed":[1,[2]],"big":9223372036854775808,"hdr":{"k":"v"}})",
       "[mcp_servers.a]\ncommand = \"C\"\nbig = 9223372036854775808.0\nhdr = { k = \"v\" }\n"},
  };
  for (const Case& c : cases) {
    // A server written again keeps its place in an existing file, so each case starts from none
    // and the whole text can be compared.
    fs::remove(home_.path() / ".codex/config.toml");
    ASSERT_TRUE(codex::sync_single_server_to_codex("a", parse(c.spec))) << c.spec;
    EXPECT_EQ(read_file(home_.path() / ".codex/config.toml").value_or(""), c.toml) << c.spec;
  }
}

// A working directory that is blank to the eye (an ideographic or no-break space) is no working
// directory: neither TOML writer passes it on, and one with text is written as given.
TEST_F(McpWritersTest, BlankWorkingDirectoriesAreLeftOut) {
  fs::create_directories(home_.path() / ".codex");
  fs::create_directories(home_.path() / ".grok");
  struct Case {
    std::string spec;
    std::string toml;
  };
  // The last case shows that blankness decides only whether the key is written: a path with text
  // keeps its surrounding spaces.
  const std::vector<Case> cases = {
      {R"({"command":"C","cwd":"\u3000"})", "[mcp_servers.a]\ncommand = \"C\"\n"},
      {R"({"command":"C","cwd":" \u00a0\t"})", "[mcp_servers.a]\ncommand = \"C\"\n"},
      {R"({"command":"C","cwd":"   "})", "[mcp_servers.a]\ncommand = \"C\"\n"},
      {R"({"command":"C","cwd":"\u3000/w "})", "[mcp_servers.a]\ncommand = \"C\"\ncwd = \"\u3000/w \"\n"},
  };
  auto all = writers();
  // The braces build a temporary list of copies that lives as long as the loop, so the reference
  // stays valid.
  for (const Writer& w : {all[2], all[3]}) {
    for (const Case& c : cases) {
      fs::remove(home_.path() / w.file);
      ASSERT_TRUE(w.sync("a", parse(c.spec))) << w.name << " " << c.spec;
      EXPECT_EQ(read_file(home_.path() / w.file).value_or(""), c.toml) << w.name << " " << c.spec;
    }
  }
}

TEST_F(McpWritersTest, TomlFilesOfTheWrongShape) {
  fs::create_directories(home_.path() / ".codex");
  fs::create_directories(home_.path() / ".grok");
  // "mcp_servers" holds text where a table belongs. A removal finds no server in it and leaves the
  // file alone, whereas a sync needs the table and replaces the text.
  const fs::path codex_file = home_.write(".codex/config.toml", "mcp_servers = \"text\"\n");
  ASSERT_TRUE(codex::remove_server_from_codex("a"));
  EXPECT_EQ(read_file(codex_file).value_or(""), "mcp_servers = \"text\"\n");
  ASSERT_TRUE(codex::sync_single_server_to_codex("a", parse(R"({"command":"C"})")));
  EXPECT_EQ(read_file(codex_file).value_or(""), "[mcp_servers.a]\ncommand = \"C\"\n");

  home_.write(".codex/config.toml", "not = = toml");
  // The two operations differ on a file that does not parse: a sync reports the error, as it could
  // not store the server, while a removal succeeds. Neither changes the bytes.
  auto bad = codex::sync_single_server_to_codex("a", parse(R"({"command":"C"})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("MCP 校验失败: 解析 config.toml 失败: ")) << bad.error().to_string();
  EXPECT_TRUE(codex::remove_server_from_codex("a"));
  EXPECT_EQ(read_file(codex_file).value_or(""), "not = = toml");

  // A file of blanks parses as an empty document, and the expected text shows that its blank lines
  // are not carried over in front of the new table.
  const fs::path grok_file = home_.write(".grok/config.toml", "  \n\n");
  // "type" is dropped but "type2" is kept, so keys are matched by their whole name. "timeout"
  // stays and the headers go under "headers", unlike in the Codex table.
  ASSERT_TRUE(grokbuild::sync_single_server_to_grokbuild(
      "a", parse(R"({"type":"http","url":"U","headers":{"A":"1"},"timeout":30,"type2":"x"})")));
  EXPECT_EQ(read_file(grok_file).value_or(""),
            "[mcp_servers.a]\nurl = \"U\"\ntimeout = 30\ntype2 = \"x\"\n\n[mcp_servers.a.headers]\nA = \"1\"\n");
  home_.write(".grok/config.toml", "x = [");
  auto grok_bad = grokbuild::sync_single_server_to_grokbuild("a", parse(R"({"command":"C"})"));
  ASSERT_FALSE(grok_bad);
  EXPECT_TRUE(grok_bad.error().to_string().starts_with("MCP 校验失败: 解析 Grok Build config.toml 失败: "));
  fs::remove(grok_file);
  // With the directory present and the file gone, a removal has nothing to do and must not create
  // an empty file.
  ASSERT_TRUE(grokbuild::remove_server_from_grokbuild("a"));
  EXPECT_FALSE(fs::exists(grok_file));
}

}  // namespace
}  // namespace vevodaz::mcp
