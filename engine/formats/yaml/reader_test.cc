/*
 * Exercises `parse` from text to finished Value or error. One parameterized suite checks the type
 * each scalar spelling gets, another checks the exact message, line and column of refusals, and
 * the single tests cover mapping order, aliases, tags and the two limits. The expected positions
 * are worked out by hand from the test texts, so a changed text usually needs new numbers.
 */
#include "engine/formats/yaml/reader.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <string>

namespace vevodaz::formats::yaml {
namespace {

// ---- Typing of scalars ----

struct TypingCase {
  std::string text;  // the value of key "v"
  Value expected;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter
// in place of its default dump of the struct.
void PrintTo(const TypingCase& c, std::ostream* os) { *os << c.text.size() << "B as " << c.expected.kind_name(); }

class ScalarTypingTest : public ::testing::TestWithParam<TypingCase> {};

TEST_P(ScalarTypingTest, ReadsTheCoreSchemaType) {
  const TypingCase& c = GetParam();
  // The case text lands directly after "v: ", so a block scalar case has to bring its own line
  // breaks and indentation.
  auto doc = parse("v: " + c.text + "\n");
  ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error().to_string();
  const Value* v = doc->get("v");
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, c.expected) << c.text << " read as " << v->kind_name();
}

const double kInf = std::numeric_limits<double>::infinity();

// The large integers sit on the edges of the ranges: 18446744073709551615 is the largest uint64,
// one more becomes a float, and a hexadecimal number too large for 64 bits stays a string. The
// case with a comment between tag and content makes the reader walk past the tag, the line breaks
// and the comment before it finds the quote that makes '1' a string.
INSTANTIATE_TEST_SUITE_P(
    Reader, ScalarTypingTest,
    ::testing::Values(
        // Null and bool: the core spellings only; YAML 1.1 words stay strings.
        TypingCase{"", Value()}, TypingCase{"~", Value()}, TypingCase{"null", Value()}, TypingCase{"NULL", Value()},
        TypingCase{"nULL", Value("nULL")}, TypingCase{"true", Value(true)}, TypingCase{"False", Value(false)},
        TypingCase{"yes", Value("yes")}, TypingCase{"on", Value("on")}, TypingCase{"y", Value("y")},
        // Integers in three bases; a sign only in decimal.
        TypingCase{"1", Value(1)}, TypingCase{"-17", Value(-17)}, TypingCase{"+5", Value(5)},
        TypingCase{"007", Value(7)}, TypingCase{"0o17", Value(15)}, TypingCase{"0x1F", Value(31)},
        TypingCase{"0b11", Value("0b11")}, TypingCase{"-0x1", Value("-0x1")}, TypingCase{"1_000", Value("1_000")},
        TypingCase{"18446744073709551615", Value(18446744073709551615ULL)},
        TypingCase{"-9223372036854775808", Value(INT64_MIN)},
        TypingCase{"18446744073709551616", Value(18446744073709551616.0)},
        TypingCase{"0x10000000000000000", Value("0x10000000000000000")},
        // Floats: 1 and 1.0 differ; exponents without a dot are floats.
        TypingCase{"1.0", Value(1.0)}, TypingCase{"1.", Value(1.0)}, TypingCase{".5", Value(0.5)},
        TypingCase{"-2.5e-3", Value(-0.0025)}, TypingCase{"1e3", Value(1000.0)}, TypingCase{"1E+3", Value(1000.0)},
        TypingCase{".inf", Value(kInf)}, TypingCase{"-.Inf", Value(-kInf)}, TypingCase{"1e400", Value(kInf)},
        TypingCase{"-1e-400", Value(-0.0)}, TypingCase{"1.2.3", Value("1.2.3")}, TypingCase{"1e", Value("1e")},
        // Quoted and block scalars are strings whatever they hold.
        TypingCase{"\"1\"", Value("1")}, TypingCase{"'true'", Value("true")}, TypingCase{"\"\"", Value("")},
        TypingCase{"|\n  1\n", Value("1\n")}, TypingCase{"\"\\N\\_\\x85\\L\"", Value("\u0085\u00a0\u0085\u2028")}, TypingCase{">-\n  a\n  b\n", Value("a b")},
        // Core tags are applied.
        TypingCase{"!!str 1", Value("1")}, TypingCase{"!!int \"12\"", Value(12)}, TypingCase{"!!float 1", Value(1.0)},
        TypingCase{"!!bool 'true'", Value(true)}, TypingCase{"!!null ''", Value()},
        // Other tags stay; the content under them is typed as written.
        TypingCase{"!foo 1", Value::tagged("!foo", Value(1))},
        TypingCase{"!foo \"1\"", Value::tagged("!foo", Value("1"))},
        TypingCase{"!foo\n  # note\n  '1'", Value::tagged("!foo", Value("1"))},
        TypingCase{"!!js x", Value::tagged("!!js", Value("x"))},
        TypingCase{"!<tag:example.com,2000:a> ~", Value::tagged("tag:example.com,2000:a", Value())},
        TypingCase{"! 12", Value("12")}));

TEST(Reader, NanReadsAsNan) {
  auto doc = parse(".nan");
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(doc->as_double().has_value());
  EXPECT_TRUE(std::isnan(*doc->as_double()));
  EXPECT_EQ(*doc, *parse(".NaN"));  // NaN equals NaN as a value
}

TEST(Reader, EmptyAndCommentOnlyTextsAreNull) {
  // The texts reach null in two ways: "---" opens a document whose node is empty, while the others
  // hold no document at all, so the reader never gets a root.
  for (std::string_view text : {"", "\n\n", "# only a comment\n", "---\n", "\xEF\xBB\xBF"}) {
    auto doc = parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_TRUE(doc->is_null()) << text;
  }
}

TEST(Reader, KeepsMappingOrderAndKeysOfAnyKind) {
  auto doc = parse("b: 1\na: 2\n1: int key\n\"1\": string key\n? [x, y]\n: seq key\n~: null key\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  const Mapping& m = *doc->as_mapping();
  // Fatal, because the checks below index the entries up to position 5.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m.entries()[0].first, Value("b"));
  EXPECT_EQ(m.entries()[1].first, Value("a"));
  // The integer 1 and the string "1" differ as values, so they stand side by side without counting
  // as a repetition.
  EXPECT_EQ(m.entries()[2].first, Value(1));
  EXPECT_EQ(m.entries()[3].first, Value("1"));
  EXPECT_EQ(m.entries()[4].first, Value(Sequence{"x", "y"}));
  EXPECT_TRUE(m.entries()[5].first.is_null());
}

TEST(Reader, ExpandsAliasesAndLeavesMergeKeysAlone) {
  auto doc = parse("base: &b {x: 1}\nuse: *b\nmerged:\n  <<: *b\n  y: 2\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ(*doc->get("use"), *doc->get("base"));
  const Value* merged = doc->get("merged");
  ASSERT_NE(merged, nullptr);
  // Two entries, "<<" and "y": the aliased mapping sits whole under "<<", and its "x" is not
  // lifted into `merged`.
  EXPECT_EQ(merged->as_mapping()->size(), 2u);
  EXPECT_EQ(*merged->get("<<"), *doc->get("base"));
  EXPECT_EQ(merged->get("x"), nullptr);
}

// Shows three outcomes: a local tag is kept, !!omap is kept although it is in the core namespace,
// because it is not among the tags the reader applies, and !!map on a mapping is dropped as
// redundant.
TEST(Reader, TagsOnCollectionsStay) {
  auto doc = parse("a: !set {x: ~}\nb: !!omap [c: 1]\nc: !!map {d: 1}\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ(doc->get("a")->as_tagged()->tag(), "!set");
  EXPECT_EQ(doc->get("b")->as_tagged()->tag(), "!!omap");
  EXPECT_TRUE(doc->get("c")->is_mapping());
  // Lookups look through tags.
  EXPECT_NE(doc->get("a")->get("x"), nullptr);
}

// ---- Refusals ----

struct RefusalCase {
  // Also becomes part of the test's name, so it must stay distinct from the others once its
  // punctuation is replaced by underscores.
  std::string name;
  std::string text;
  std::string message;
  // Line and column count from 1, and the column counts bytes.
  std::size_t line;
  std::size_t column;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << "line " << c.line; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, RefusesWithMessageAndPosition) {
  const RefusalCase& c = GetParam();
  auto doc = parse(c.text);
  ASSERT_FALSE(doc.has_value()) << c.name << " accepted";
  EXPECT_EQ(doc.error(), (YamlError{c.message, c.line, c.column})) << c.name << ": " << doc.error().to_string();
}

std::string alias_bomb() {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char name = 'b'; name <= 'i'; ++name) {
    text += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
    prev = name;
  }
  return text;
}

// Twenty keys k0..k19, then k7 again on line 21.
std::string large_mapping_with_repeat() {
  // Twenty keys take the mapping past the reader's 16-entry limit for direct search, so this
  // repetition has to be found through the hash index, by a key that was in the mapping before the
  // index was built.
  std::string text;
  for (int i = 0; i < 20; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  return text + "k7: again\n";
}

std::string nested_sequences(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Some positions need a count. The 129th bracket of the deep sequence is at column 129. In the
// alias case "b: " and 30 brackets put the alias at column 34, with 31 collections open and 100
// more in the copy. A repeated complex key is reported where its sequence starts, after the "? ".
// The NUL case passes an explicit length, since a string built from the literal alone would end
// before the NUL.
INSTANTIATE_TEST_SUITE_P(
    Reader, RefusalTest,
    ::testing::Values(
        RefusalCase{"repeated key", "a: 1\nb: 2\na: 3\n", "duplicate mapping key \"a\"", 3, 1},
        RefusalCase{"repeated key in a large mapping", large_mapping_with_repeat(), "duplicate mapping key \"k7\"", 21, 1},
        RefusalCase{"repeated key in flow", "x: {k: 1, k: 1}", "duplicate mapping key \"k\"", 1, 11},
        RefusalCase{"repeated complex key", "? [1]\n: a\n? [1]\n: b\n", "duplicate mapping key", 3, 3},
        RefusalCase{"second document", "a: 1\n---\nb: 2\n", "more than one document", 2, 1},
        RefusalCase{"alias bomb", alias_bomb(), "aliases expand to more than 100000 nodes", 5, 36},
        RefusalCase{"too deep", nested_sequences(kMaxDepth + 1), "nesting deeper than 128 levels", 1, 129},
        RefusalCase{"too deep through an alias", "a: &a " + nested_sequences(100) + "\nb: " + std::string(30, '[') + "*a" +
                                                     std::string(30, ']') + "\n",
                    "nesting deeper than 128 levels", 2, 34},
        RefusalCase{"yaml-cpp's own refusal", "a: b: c\n", "illegal map value", 1, 5},
        RefusalCase{"undefined alias", "- *nowhere\n", "the referenced anchor is not defined", 1, 3},
        RefusalCase{"bad !!int", "n: !!int twelve\n", "invalid value for !!int", 1, 4},
        RefusalCase{"!!str on a sequence", "n: !!str [1]\n", "!!str on a sequence", 1, 4},
        RefusalCase{"not UTF-8", "a: \"\xC3\x28\"\n", "invalid UTF-8", 1, 5},
        RefusalCase{"control character", "a: 1\nb: \"x\x01\"\n", "character U+0001 is not allowed", 2, 6},
        RefusalCase{"NUL byte", std::string("a: \0", 4), "character U+0000 is not allowed", 1, 4}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        // GoogleTest accepts just letters, digits and underscores in the names of parameterized
        // tests.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// The counterpart of the "too deep" case: exactly kMaxDepth levels pass, so the two together pin
// the limit from both sides.
TEST(Reader, NestingUpToTheLimitIsAccepted) {
  auto doc = parse(nested_sequences(kMaxDepth));
  EXPECT_TRUE(doc.has_value()) << doc.error().to_string();
}

TEST(Reader, AliasesWithinTheBudgetExpand) {
  // Ten aliases of a ten-element list: 110 copied nodes.
  std::string text = "a: &a [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\nb: [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n";
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  // A refused or unexpanded alias would show here; each item is a full copy of 11 nodes, the list
  // and its ten numbers.
  EXPECT_EQ(doc->get("b")->as_sequence()->size(), 10u);
  EXPECT_EQ((*doc->get("b")->as_sequence())[9], *doc->get("a"));
}

}  // namespace
}  // namespace vevodaz::formats::yaml
