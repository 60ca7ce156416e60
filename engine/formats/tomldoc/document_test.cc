/*
 * Checks that a TOML text can be parsed, edited and rendered with its untouched bytes intact. Each
 * test builds its own documents, so the tests share only constants and helpers and can run in any
 * order. The edit tests hold their cases in a table: the input is parsed, an edit stored as a
 * function is applied, and the rendered text is compared with a golden file or with the input.
 * Others check the reported error position or read single values back as data. Sample files are
 * found by paths relative to the working directory.
 */
#include "engine/formats/tomldoc/document.h"

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/golden.h"

namespace vevodaz::formats::tomldoc {
namespace {

// Text mode could turn CRLF into LF on some platforms, and the comparisons here are byte for byte.
std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::vector<std::string> kCorpus = {
    "testdata/codex_config.toml", "testdata/kimi_config.toml",    "testdata/grok_config.toml",
    "testdata/cargo_like.toml",   "testdata/pyproject_like.toml",
};

TEST(DocumentTest, CorpusRendersUnchanged) {
  for (const auto& file : kCorpus) {
    SCOPED_TRACE(file);
    std::string text = read_file_bytes(file);
    // A file that cannot be opened reads as empty text, which would render as itself and pass;
    // this check rules that out.
    ASSERT_FALSE(text.empty());
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc) << doc.error().message << " at " << doc.error().line << ":" << doc.error().column;
    EXPECT_EQ(doc->render(), text);
  }
}

Item table_of(std::initializer_list<std::pair<std::string, Item>> members, bool implicit = false) {
  Item t = Item::table();
  for (const auto& [k, v] : members) t.set(k, v);
  t.set_implicit(implicit);
  return t;
}

// Each edit is compared byte for byte with a golden after-file; what the edit did not touch must
// come out as it was read.
TEST(DocumentTest, EditsMatchGoldens) {
  using Edit = std::function<bool(Document&)>;
  // `name` picks the golden file and `input` the sample, both without directory or extension.
  // `edit` may chain several steps with &&, so it stops and returns false at the first refusal.
  struct Case {
    std::string name;
    std::string input;
    Edit edit;
  };
  // Generic, so it takes whatever result type set, remove and rename return. The case lambdas
  // capture it by reference, which holds because they run inside this function.
  auto ok = [](const auto& r) { return r.has_value(); };
  const std::vector<Case> cases = {
      {"set_keeps_key_spacing_comment", "codex_config",
       [&](Document& d) { return ok(d.set({"model"}, Item::string("o3"))); }},
      {"set_replaces_literal_form", "codex_config",
       [&](Document& d) { return ok(d.set({"model_reasoning_effort"}, Item::string("low"))); }},
      {"root_key_before_first_header", "codex_config",
       [&](Document& d) { return ok(d.set({"model_verbosity"}, Item::string("high"))); }},
      {"append_key_to_table_body", "codex_config",
       [&](Document& d) { return ok(d.set({"model_providers", "local", "wire_api"}, Item::string("chat"))); }},
      {"remove_key", "codex_config", [&](Document& d) { return ok(d.remove({"model_provider"})); }},
      {"remove_table_with_subtables", "codex_config", [&](Document& d) { return ok(d.remove({"model_providers"})); }},
      {"remove_dotted_definitions", "kimi_config",
       [&](Document& d) { return ok(d.remove({"models", "kimi-for-coding", "overrides"})); }},
      {"insert_new_table_in_family", "codex_config",
       [&](Document& d) {
         return ok(d.set({"model_providers", "vantrel"},
                         table_of({{"name", Item::string("Vantrel")}, {"base_url", Item::string("http://x/v1")}})));
       }},
      {"value_with_missing_parent_gets_header", "codex_config",
       [&](Document& d) { return ok(d.set({"memories", "extract_model"}, Item::string("gpt-5-mini"))); }},
      {"implicit_table_gets_header", "codex_config",
       [&](Document& d) { return ok(d.set({"model_providers", "note"}, Item::string("x"))); }},
      {"replace_table_keeps_header", "codex_config",
       [&](Document& d) {
         // set leaves exactly this data and does not merge, so each member that should remain is
         // listed.
         return ok(d.set({"model_providers", "custom"},
                         table_of({{"name", Item::string("custom")}, {"base_url", Item::string("http://127.0.0.1:15721/v1")},
                                   {"wire_api", Item::string("responses")}})));
       }},
      {"inline_table_stays_inline", "codex_config",
       [&](Document& d) {
         return ok(d.set({"mcp_servers", "docs", "env", "LEVEL"}, Item::integer(4))) &&
                ok(d.set({"mcp_servers", "docs", "env", "NEW"}, Item::boolean(true))) &&
                ok(d.remove({"model_providers", "custom", "http_headers", "X-Team"}));
       }},
      {"table_into_inline_parent", "codex_config",
       [&](Document& d) {
         // TOML does not let a [header] add to an inline table, so this table, though built as a
         // header table, has to be written inline as { a = 1 }.
         return ok(d.set({"mcp_servers", "docs", "env", "nested"}, table_of({{"a", Item::integer(1)}})));
       }},
      {"rename_table_keeps_body", "codex_config",
       [&](Document& d) { return ok(d.rename({"profiles", "fast"}, "quick start")); }},
      {"crlf_lines_stay_crlf", "grok_config",
       [&](Document& d) {
         return ok(d.set({"models", "default"}, Item::string("fast one"))) &&
                ok(d.set({"model", "grok-5"}, table_of({{"model", Item::string("grok-5")}})));
       }},
      {"bom_and_missing_final_newline_kept", "cargo_like",
       [&](Document& d) {
         // These arrays have no written form, so they are rendered in the default one, such as
         // ["anyhow"]. `regex` is a table made by dotted keys, as ReadsValuesAsData confirms.
         return ok(d.set({"features", "extra"}, Item::array({Item::string("anyhow")}))) &&
                ok(d.set({"dependencies", "regex", "features"}, Item::array({Item::string("std")})));
       }},
      {"remove_array_of_tables", "pyproject_like", [&](Document& d) { return ok(d.remove({"tool", "matrix"})); }},
      {"remove_last_dotted_key_drops_table", "kimi_config",
       [&](Document& d) { return ok(d.remove({"services", "moonshot_search", "oauth", "key"})); }},
      {"value_replaces_table", "kimi_config",
       [&](Document& d) { return ok(d.set({"secondary_model"}, Item::string("none"))); }},
      {"new_array_of_tables", "kimi_config",
       [&](Document& d) {
         Item aot = Item::array_of_tables();
         aot.push_back(table_of({{"name", Item::string("a")}}));
         aot.push_back(table_of({{"name", Item::string("b")}}));
         return ok(d.set({"hooks"}, aot));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Document::parse(read_file_bytes("testdata/" + c.input + ".toml"));
    ASSERT_TRUE(doc);
    ASSERT_TRUE(c.edit(*doc));
    EXPECT_GOLDEN_TEXT(doc->render(), "testdata/edits/" + c.name + ".toml");
  }
}

TEST(DocumentTest, EmptyDocumentGetsOneKey) {
  Document doc;
  ASSERT_TRUE(doc.set({"model"}, Item::string("gpt-5")));
  EXPECT_EQ(doc.render(), "model = \"gpt-5\"\n");
  ASSERT_TRUE(doc.set({"agents", "max"}, Item::integer(2)));
  // `agents` does not exist yet, so the edit also has to add its header, after a blank line that
  // parts it from the root key.
  EXPECT_EQ(doc.render(), "model = \"gpt-5\"\n\n[agents]\nmax = 2\n");
}

// Refused edits name the offending key and leave the text as it was.
TEST(DocumentTest, RefusedEditsChangeNothing) {
  // `depth` counts the path segments up to and including the offending key: {"mcp_servers",
  // "docs", "args", "x"} fails at `args`, so 3. The empty path has no such key and gives 0.
  struct Case {
    std::string input;
    std::function<EditError(Document&)> edit;
    EditError::Code code;
    std::size_t depth;
  };
  // An edit that succeeds has no error to read, so it is turned into one with depth 99, which
  // matches no case and makes the checks below fail.
  auto err = [](const auto& r) { return r ? EditError{EditError::Code::kUnverified, 99, "succeeded"} : r.error(); };
  const std::vector<Case> cases = {
      {"codex_config", [&](Document& d) { return err(d.set({"model", "x"}, Item::integer(1))); },
       EditError::Code::kNotTable, 1},
      {"codex_config", [&](Document& d) { return err(d.set({"notify", "x", "y"}, Item::integer(1))); },
       EditError::Code::kNotTable, 1},
      {"codex_config", [&](Document& d) { return err(d.remove({"mcp_servers", "docs", "args", "x"})); },
       EditError::Code::kNotTable, 3},
      {"pyproject_like", [&](Document& d) { return err(d.set({"tool", "matrix", "x"}, Item::integer(1))); },
       EditError::Code::kArrayOfTables, 2},
      {"codex_config", [&](Document& d) { return err(d.rename({"profiles", "fast"}, "deep work")); },
       EditError::Code::kExists, 2},
      {"codex_config", [&](Document& d) { return err(d.rename({"profiles", "slow"}, "x")); },
       EditError::Code::kMissing, 2},
      {"codex_config", [&](Document& d) { return err(d.set({}, Item::integer(1))); }, EditError::Code::kRootPath, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::string text = read_file_bytes("testdata/" + cases[i].input + ".toml");
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc);
    EditError e = cases[i].edit(*doc);
    EXPECT_EQ(e.code, cases[i].code) << e.message;
    EXPECT_EQ(e.depth, cases[i].depth);
    EXPECT_EQ(doc->render(), text);
  }
}

TEST(DocumentTest, ParseErrorsCarryPosition) {
  struct Case {
    // Both count from 1, and columns count characters, not bytes: in `c = "é" x` the stray x is
    // character 9 but byte 10, since é takes two bytes.
    std::string text;
    std::size_t line, column;
  };
  // A repeated key is reported at its value (column 5 of `a = 2`), a repeated header at its start,
  // and a bad byte in a string at the opening quote, one column before the byte.
  const std::vector<Case> cases = {
      {"a = 1\nb = 2\nc = \"\u00e9\" x\n", 3, 9},
      {"a = 1\na = 2\n", 2, 5},
      {"[t]\n[t]\n", 2, 1},
      {"x = \"\xff\"\n", 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Document::parse(c.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().line, c.line);
    EXPECT_EQ(doc.error().column, c.column);
    EXPECT_FALSE(doc.error().message.empty());
  }
}

// Whatever toml++ reads, the document reads too, renders unchanged and holds the same data.
TEST(DocumentTest, AcceptsEveryFormTomlppAccepts) {
  // 6.626e-394 lies below the smallest positive double, so its text can only come back from the
  // written form. In the string that ends with five quotes, the last three close it and the first
  // two belong to its contents.
  const std::vector<std::string> texts = {
      "", "\xEF\xBB\xBF", "   ", "# only a comment", "\r\n\r\n",
      "x = 6.626e-394\n",
      "s = \"\"\"ends with quotes\"\"\"\"\"\n",
      "s = \'\'\'\r\nfirst line trimmed\r\nsecond\'\'\'\r\n",
      "s = \"\"\"a \\   \r\n   b\"\"\"\n",
      " a . \"b.c\" . \'d\'  =  { }  # empty\n",
      "t = 1979-05-27t07:32:00z\nu = 00:00:00\n",
      "a = [ # c\n  1,\n  [2, 3] , # d\n]\n",
      "[ x . y ]   # h\n[[ z ]]\n",
      "k = { a.b = 1, c = { d = [ { e = 'f' } ] } }",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->render(), text);
  }
}

TEST(DocumentTest, ReadsValuesAsData) {
  auto doc = Document::parse(read_file_bytes("testdata/pyproject_like.toml"));
  ASSERT_TRUE(doc);
  const Item* readme = doc->get({"project", "readme"});
  // Stops the test before the next line would dereference null; && also keeps as_string() from
  // being called on a missing item.
  ASSERT_TRUE(readme && readme->as_string());
  EXPECT_EQ(*readme->as_string(), "Literal readme with 'quotes' and \\backslashes\\\nspanning lines");
  EXPECT_EQ(doc->get({"tool", "release", "flags"})->as_integer(), 13);
  // 0755 is a C++ octal literal, 493 in decimal. An item of another type gives nullopt, which
  // equals no integer.
  EXPECT_EQ(doc->get({"tool", "release", "perms"})->as_integer(), 0755);
  EXPECT_EQ(doc->get({"tool", "release", "spaced"})->type(), Item::Type::kLocalDateTime);
  EXPECT_EQ(doc->get({"tool", "release", "alarm"})->type(), Item::Type::kLocalTime);
  EXPECT_EQ(*doc->get({"tool", "release", "quote"})->as_string(), "tab\there \"quoted\" \u00e9 \U0001F600");
  EXPECT_EQ(doc->get({"tool", "matrix"})->type(), Item::Type::kArrayOfTables);
  // A path cannot go through an array of tables: no segment says which of its tables is meant, so
  // the result is null.
  EXPECT_EQ(doc->get({"tool", "matrix", "python"}), nullptr);
  auto cargo = Document::parse(read_file_bytes("testdata/cargo_like.toml"));
  ASSERT_TRUE(cargo);
  EXPECT_EQ(*cargo->get({"package", "description"})->as_string(), "A sample crate with a long description.");
  EXPECT_TRUE(cargo->get({"dependencies", "tokio"})->is_inline_table());
  EXPECT_EQ(cargo->get({"dependencies", "regex"})->origin(), Item::Origin::kDotted);
}

}  // namespace
}  // namespace vevodaz::formats::tomldoc
