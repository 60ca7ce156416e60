#include "engine/formats/yaml/emitter.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <string>

#include "engine/formats/yaml/reader.h"

namespace vevodaz::formats::yaml {
namespace {

// ---- Quoting of strings ----

struct QuoteCase {
  std::string value;
  std::string written;  // as the value of key "k"
};

void PrintTo(const QuoteCase& c, std::ostream* os) {
  *os << c.value.size() << "B " << (c.written == c.value ? "plain" : "quoted");
}

class StringQuotingTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(StringQuotingTest, WritesAndReadsBack) {
  const QuoteCase& c = GetParam();
  Mapping m;
  m.set("k", Value(c.value));
  auto text = emit(Value(m));
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  EXPECT_EQ(*text, "k: " + c.written + "\n");
  auto back = parse(*text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back->get("k"), Value(c.value)) << *text;
}

INSTANTIATE_TEST_SUITE_P(
    Emitter, StringQuotingTest,
    ::testing::Values(
        // Plain where nothing could take it for anything else.
        QuoteCase{"abc", "abc"}, QuoteCase{"https://api.example.com/v1?x=1&y=*", "https://api.example.com/v1?x=1&y=*"},
        QuoteCase{"a#b", "a#b"}, QuoteCase{"key:value", "key:value"}, QuoteCase{"Ünïcode 密钥", "Ünïcode 密钥"},
        QuoteCase{"yesterday", "yesterday"},
        // YAML 1.1 and 1.2 words, in any case.
        QuoteCase{"yes", "\"yes\""}, QuoteCase{"No", "\"No\""}, QuoteCase{"ON", "\"ON\""}, QuoteCase{"off", "\"off\""},
        QuoteCase{"y", "\"y\""}, QuoteCase{"N", "\"N\""}, QuoteCase{"true", "\"true\""}, QuoteCase{"Null", "\"Null\""},
        QuoteCase{"~", "\"~\""}, QuoteCase{"", "\"\""}, QuoteCase{"<<", "\"<<\""}, QuoteCase{"=", "\"=\""},
        // Numbers of any base, specials, dates, times.
        QuoteCase{"1", "\"1\""}, QuoteCase{"1.0", "\"1.0\""}, QuoteCase{"0x1F", "\"0x1F\""}, QuoteCase{"0o17", "\"0o17\""},
        QuoteCase{"0b101", "\"0b101\""}, QuoteCase{"1_000", "\"1_000\""}, QuoteCase{"+1", "\"+1\""},
        QuoteCase{".inf", "\".inf\""}, QuoteCase{"-.INF", "\"-.INF\""}, QuoteCase{".NaN", "\".NaN\""},
        QuoteCase{"2024-01-02", "\"2024-01-02\""}, QuoteCase{"12:30:00", "\"12:30:00\""}, QuoteCase{"1e3", "\"1e3\""},
        // Blanks at the edges, indicators, comment and value markers.
        QuoteCase{" a", "\" a\""}, QuoteCase{"a ", "\"a \""}, QuoteCase{"\u00a0a", "\"\u00a0a\""},
        QuoteCase{"- x", "\"- x\""}, QuoteCase{"-x", "\"-x\""}, QuoteCase{"? x", "\"? x\""}, QuoteCase{"*x", "\"*x\""},
        QuoteCase{"&x", "\"&x\""}, QuoteCase{"!x", "\"!x\""}, QuoteCase{"[x]", "\"[x]\""}, QuoteCase{"{x}", "\"{x}\""},
        QuoteCase{"#x", "\"#x\""}, QuoteCase{"%x", "\"%x\""}, QuoteCase{"@x", "\"@x\""}, QuoteCase{"`x", "\"`x\""},
        QuoteCase{"'x'", "\"'x'\""}, QuoteCase{"|", "\"|\""}, QuoteCase{">", "\">\""}, QuoteCase{"---", "\"---\""},
        QuoteCase{"a: b", "\"a: b\""}, QuoteCase{"a:", "\"a:\""}, QuoteCase{"a #b", "\"a #b\""},
        // Escapes keep every scalar on one line.
        QuoteCase{"line\nbreak", "\"line\\nbreak\""}, QuoteCase{"tab\there", "\"tab\\there\""},
        QuoteCase{"quote\"back\\", "quote\"back\\"}, QuoteCase{"\"q\"", "\"\\\"q\\\"\""}, QuoteCase{std::string("nul\0", 4), "\"nul\\0\""},
        QuoteCase{"bell\x07", "\"bell\\a\""}, QuoteCase{"del\x7f", "\"del\\x7F\""}, QuoteCase{"nel\u0085", "\"nel\\x85\""},
        QuoteCase{"ls\u2028", "\"ls\\L\""}, QuoteCase{"\ufeffbom", "\"\\uFEFFbom\""}, QuoteCase{"cr\r", "\"cr\\r\""}));

// ---- Layout ----

TEST(Emitter, WritesBlockStyleWithTwoSpaceIndent) {
  Mapping config;
  config.set("providers", Value::mapping());
  config.set("list", Value(Sequence{Value(1), Value(Sequence{"a", "b"}), Value::sequence()}));
  Mapping item;
  item.set("id", "llm-pi-ai");
  item.set("config", Value(config));
  Mapping nested;
  nested.set("x", Value(1.0));
  nested.set("y", Value(Sequence{Value::mapping()}));
  item.set("nested", Value(nested));
  auto text = emit(Value(Sequence{Value(item), Value()}));
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  EXPECT_EQ(*text,
            "- id: llm-pi-ai\n"
            "  config:\n"
            "    providers: {}\n"
            "    list:\n"
            "      - 1\n"
            "      - - a\n"
            "        - b\n"
            "      - []\n"
            "  nested:\n"
            "    x: 1.0\n"
            "    \"y\":\n"
            "      - {}\n"
            "- null\n");
}

TEST(Emitter, ScalarsAndEmptiesAtTheTop) {
  EXPECT_EQ(*emit(Value()), "null\n");
  EXPECT_EQ(*emit(Value::sequence()), "[]\n");
  EXPECT_EQ(*emit(Value::mapping()), "{}\n");
  EXPECT_EQ(*emit(Value("x")), "x\n");
}

TEST(Emitter, FloatsKeepTheirPointAndSignedExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {Case{1.0, "1.0"}, Case{-0.0, "-0.0"}, Case{0.1, "0.1"}, Case{1e20, "1.0e+20"},
                        Case{1.5e300, "1.5e+300"}, Case{2.5e-7, "2.5e-7"}, Case{inf, ".inf"}, Case{-inf, "-.inf"}}) {
    EXPECT_EQ(format_float(c.value), c.text);
    auto back = parse(format_float(c.value));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Value(c.value)) << c.text;
  }
  EXPECT_EQ(format_float(std::nan("")), ".nan");
}

TEST(Emitter, WritesTagsBack) {
  Mapping m;
  m.set("js", Value::tagged("!!js", Value("x")));
  m.set("local", Value::tagged("!foo", Value(1)));
  m.set("quoted", Value::tagged("!foo", Value("1")));
  m.set("verbatim", Value::tagged("tag:example.com,2000:a", Value()));
  m.set("set", Value::tagged("!set", Value(Mapping{})));
  Mapping inner;
  inner.set("a", 1);
  m.set("map", Value::tagged("!m", Value(inner)));
  m.set("seq", Value::tagged("!s", Value(Sequence{1})));
  auto text = emit(Value(m));
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  EXPECT_EQ(*text,
            "js: !!js x\n"
            "local: !foo 1\n"
            "quoted: !foo \"1\"\n"
            "verbatim: !<tag:example.com,2000:a> null\n"
            "set: !set {}\n"
            "map: !m\n"
            "  a: 1\n"
            "seq: !s\n"
            "  - 1\n");
  EXPECT_EQ(*parse(*text), Value(m));
}

TEST(Emitter, KeysThatAreNotPlainScalarsAreExplicit) {
  Mapping m;
  m.append(Value(Sequence{"a", "b"}), Value("seq key"));
  m.append(Value::tagged("!t", Value("k")), Value(Sequence{1}));
  m.append(Value(1), Value("int key"));
  m.append(Value(std::string(1001, 'k')), Value("long key"));
  auto text = emit(Value(m));
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  const std::string head =
      "? - a\n"
      "  - b\n"
      ": seq key\n"
      "? !t k\n"
      ": - 1\n"
      "1: int key\n"
      "? kkkk";
  EXPECT_EQ(text->substr(0, head.size()), head);
  auto back = parse(*text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, Value(m));
}

TEST(Emitter, RefusesWhatItCannotWrite) {
  struct Case {
    Value value;
    const char* message;
  };
  for (const Case& c : {Case{Value(std::string("\xff")), "cannot write a string that is not UTF-8"},
                        Case{Value::tagged("!a", Value::tagged("!b", Value(1))),
                             "cannot write a tagged value inside a tagged value"},
                        Case{Value::tagged("!!str", Value("x")), "cannot write the tag \"!!str\""},
                        Case{Value::tagged("!a b", Value("x")), "cannot write the tag \"!a b\""},
                        Case{Value::tagged("", Value("x")), "cannot write the tag \"\""}}) {
    auto text = emit(Value(Sequence{c.value}));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, c.message);
  }
}

}  // namespace
}  // namespace vevodaz::formats::yaml
