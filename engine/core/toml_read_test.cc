#include "engine/core/toml_read.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vevodaz {
namespace {

using toml_read_detail::read_common_toml;

std::optional<toml::table> reference(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Equal data and equal form: toml::table's == ignores whether a table is inline and how an
// integer is written, which callers that print a table see.
bool same(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const auto* ta = a.as_table()) {
    const auto* tb = b.as_table();
    if (ta->is_inline() != tb->is_inline() || ta->size() != tb->size()) return false;
    for (auto&& [key, child] : *ta) {
      const auto* other = tb->get(key.str());
      if (!other || !same(child, *other)) return false;
    }
    return true;
  }
  if (const auto* xa = a.as_array()) {
    const auto* xb = b.as_array();
    if (xa->size() != xb->size()) return false;
    for (std::size_t i = 0; i < xa->size(); ++i) {
      if (!same(*xa->get(i), *xb->get(i))) return false;
    }
    return true;
  }
  if (const auto* ia = a.as_integer()) return ia->get() == b.as_integer()->get() && ia->flags() == b.as_integer()->flags();
  if (const auto* sa = a.as_string()) return sa->get() == b.as_string()->get();
  if (const auto* ba = a.as_boolean()) return ba->get() == b.as_boolean()->get();
  if (const auto* fa = a.as_floating_point()) return fa->get() == b.as_floating_point()->get();
  if (const auto* da = a.as_date()) return da->get() == b.as_date()->get();
  if (const auto* ha = a.as_time()) return ha->get() == b.as_time()->get();
  return a.as_date_time()->get() == b.as_date_time()->get();
}

// What a user's config.toml may hold, in the forms the quick reader takes on itself.
constexpr std::string_view kAwkward = R"(# comment — with ünïcode ✓
"quoted key" = 'literal \ value'
'lit.key' = "esc \" \\ \t \u00e9 \U0001F600 \n \b \f \r"
"" = "empty key"
a.b.c = 1
a . b . d = -42
a.e = +7
big = 123_456_789
max = 999_999_999_999_999_999
zero = 0
signed = [-0, +0, -5, +5]
flag = true#no space before the comment
off = false
empty = ""
e2 = ''
ml = """
first line \
    joined
  "quoted" ""two"" end"""""
ml2 = '''
raw \n 'single' ''two'' line'''''
ml3 = """\
  """
arr = [ 1, 2,
  # a comment in an array
  3, ]
mixed = [ "x", 'y', [1, [2]], { k = "v" }, true, [] ]
inl = { x = 1, y.z = "w", y.v = 2, "q k" = [ ], n = { m = {} } }
empty_inl = {}
[server]
host = "localhost" # trailing
[server.tls]
cert = "c"
[ spaced . "quoted part" . 'lit' ]
k = 1
[[products]]
name = "Hammer"
[[products]]
[[products.variants]]
color = "red"
[products.meta]
x = 1
[[ products ]]
name = "Nail"
[x.y.z]
[x]
w = 2
[x.y]
v = 3
[d]
p.q = 1
[d.p.r]
s = 2
[projects."/home/user/projects/app"]
trust_level = "trusted")";

TEST(TomlReadTest, CommonFormsGiveTomlParsesTable) {
  const std::string_view cases[] = {
      "",
      "\n\n# only a comment",
      "a = 1",
      "a = 1\r\nb = \"x\"\r\n[t]\r\nc = \"\"\"\r\nl1\r\nl2\\\r\n  l3\"\"\"\r\n",
      "a = \"\"",
      "a = [\n]\n",
      "[a.b]\n[a]\n[a.c]\n",
      "[[a.b]]\n[a]\nx = 1\n",
      "t = { a.b = 1, a.c = 2 }",
      "k = 'x' # a comment ending the text",
      "s = \"\\u0000 nul, \\U0010FFFF top\"",
      "n = -9_223_372_036_854_775_8",
      // Which tables a header or a dotted key may reopen.
      "[a]\nb.c = 1\n[a.b.d]\nx = 1",
      "x.y = 1\n[x.z]",
      "[a.b.c]\n[a]\nb.d = 1",
      "[[a.b]]\n[a]\n[[a.b]]\n[a.b.c]",
      "[[a]]\n[[a.b]]\n[a.b.c]\n[[a]]\n[a.b]",
      "a.\"b\".c = 1\na.b.d = 2",
      "[''.x]\n[\"\".y]",
      // Quotes closing multi-line strings, line-ending backslashes.
      "a = \"\"\"\"\"\"\nb = \"\"\"\"\"\"\"\nc = ''''''\nd = '''''''",
      "a = \"\"\"\\\n\n\n  x\"\"\"\nb = \"\"\"\\ \t \n x\"\"\"",
      "a=1#\n#\r\nb=2\r\n[c]#c\n[[d]]#c",
      kAwkward,
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(text);
    const auto expected = reference(text);
    ASSERT_TRUE(expected);
    const auto quick = read_common_toml(text);
    ASSERT_TRUE(quick) << "left to toml::parse";
    EXPECT_TRUE(same(*quick, *expected));
    const auto parsed = parse_toml(text);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(same(*parsed, *expected));
  }
}

TEST(TomlReadTest, TextsTomlRefusesAreRefused) {
  const std::string_view cases[] = {
      "a = 1\na = 2",                        // a key twice
      "[t]\n[t]",                            // a table twice
      "a.b = 1\n[a]",                        // a dotted table given a header
      "a = { b = 1 }\n[a.c]",                // an inline table reopened
      "a = { b = 1 }\na.c = 2",              // ... or extended by a dotted key
      "a = [1]\n[[a]]",                      // a static array as an array of tables
      "[[a]]\n[a]",                          // an array of tables as a table
      "[a.b]\nc = 1\n[a]\nb = 2",            // a key clashing with a header's table
      "[x]\ny.z = 1\n[x.y]",                 // a dotted table given a header
      "[[a]]\nb.c = 1\n[a.b]",
      "[a.b]\n[a]\nb.c = 1",                 // a header's table extended by a dotted key
      "[a.b.c]\n[a]\nb = 1",
      "[a]\n[a.b]\n[a]",
      "t = { a = { b = 1 }, a.c = 2 }",
      "t = { a.b = 1, a = 2 }",
      "a.b = 1\na.b.c = 2",
      "'' = 1\n\"\" = 2",                    // the empty key twice
      "a = '''a''''''",
      "[ [a]]",                              // spaced array header
      "[[a] ]",
      "[]",
      "a = { b = 1, }",                      // trailing comma in an inline table
      "a = { b = 1\n}",                      // line break in an inline table
      "a = [1 2]",
      "a = [,]",
      "a = \"open",
      "a = \"line\nbreak\"",
      "a = \"\\q\"",                         // unknown escape
      "a = \"\\e\"",
      "a = \"\\uD800\"",                     // surrogate
      "a = \"\\U00110000\"",
      "a = \"\\u12\"",
      "a = '''x",
      "a = \"\"\"x\\  y\"\"\"",              // a backslash before blanks that do not end the line
      "\"\"\" = 1",                          // multi-line strings are not keys
      "a = 01",                              // leading zero
      "a = 1__0",
      "a = 1_",
      "a = _1",
      "a = 9_223_372_036_854_775_808",       // out of range
      "a = True",
      "a = truely",
      "a = 1 2",
      "a = 1\rb = 2",                        // a lone carriage return
      "a = 1 # \x01 control",
      "a = \"\x7f\"",
      "a = \"\xc3\x28\"",                    // invalid UTF-8
      "# \xed\xa0\x80 encoded surrogate",
      "a = \"\xf4\x90\x80\x80\"",            // past U+10FFFF
      "# \xc0\xaf overlong",
      "a =",
      "a = # nothing",
      "= 1",
      "a",
      "a.",
      "a. = 1",
      "[a",
      "[a]x",
      "key with space = 1",
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(reference(text)) << "toml::parse accepts it";
    EXPECT_FALSE(read_common_toml(text));
    EXPECT_FALSE(parse_toml(text));
  }
}

TEST(TomlReadTest, OtherFormsAreLeftToTomlParse) {
  const std::string_view cases[] = {
      "pi = 3.14",
      "e = 1e3",
      "inf = inf",
      "hex = 0xff",
      "oct = 0o17",
      "bin = 0b101",
      "when = 1979-05-27T07:32:00Z",
      "day = 1979-05-27",
      "at = 07:32:00",
      "spaced = 1979-05-27 07:32:00",
      "long = 1234567890123456789",
      "\xef\xbb\xbf" "bom = 1",
      "deep = [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
      "s = \"\"\"a\\\n\xc2\xa0" "b\"\"\"",  // a no-break space after a line-ending backslash
      // Refused by toml::parse too: the answer must still be its own.
      "pi = 3.",
      "x = 0x",
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_common_toml(text));
    const auto expected = reference(text);
    const auto parsed = parse_toml(text);
    ASSERT_EQ(parsed.has_value(), expected.has_value());
    if (parsed) EXPECT_TRUE(same(*parsed, *expected));
  }
}

// Every one-byte change of the awkward text (removed, replaced or inserted with bytes that matter
// to TOML): whenever the quick reader answers, toml::parse accepts the text with the same table.
TEST(TomlReadTest, EditedTextsNeverGetAnAnswerTomlParseWouldNotGive) {
  const std::string text(kAwkward);
  const char bytes[] = {'"', '\'', '[', ']', '{', '=', ',', '.', '#', '\n', '\r', '\\', '_', '\0', '\xc3'};
  std::size_t answered = 0;
  std::size_t checked = 0;
  const auto check = [&](const std::string& edited) {
    ++checked;
    const auto quick = read_common_toml(edited);
    if (!quick) return;
    ++answered;
    const auto expected = reference(edited);
    ASSERT_TRUE(expected) << "accepted what toml::parse refuses:\n" << edited;
    ASSERT_TRUE(same(*quick, *expected)) << "another table than toml::parse's:\n" << edited;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string removed = text;
    removed.erase(i, 1);
    check(removed);
    for (const char byte : bytes) {
      std::string replaced = text;
      replaced[i] = byte;
      check(replaced);
      std::string inserted = text;
      inserted.insert(i, 1, byte);
      check(inserted);
    }
    if (HasFatalFailure()) return;
  }
  // The edits reach both sides: many are answered, many are not.
  EXPECT_GT(answered, checked / 10);
  EXPECT_LT(answered, checked * 9 / 10);
}

}  // namespace
}  // namespace vevodaz
