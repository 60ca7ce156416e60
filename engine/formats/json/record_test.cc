/*
 * Checks how records and enumerations described by RecordInfo and EnumInfo are read from JSON
 * text, read from an already parsed value, and written back as text. Most read tests pass a table
 * of inputs to check_cases, which sends each input through both readers and compares whole
 * messages, line and column included for the text reader. The value reader has no positions, so
 * its expected message is derived from the text one unless the case gives its own. The two differ
 * mainly on repeated keys, which parsing has already merged, and on skipped values, which the text
 * reader checks for syntax alone.
 */
#include "engine/formats/json/record.h"
#include "engine/formats/json/record_impl.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/formats/json/reader.h"

namespace vevodaz::formats::json {

// Test records shaped like the engine's own: required, optional, defaulted and positional fields.
struct Contract {
  std::uint32_t version = 0;
  std::string key;
  // Declared with a default, so the key may be absent, but a present null is still refused because
  // the field is not optional.
  boost::json::object exclusive;
};
template <>
struct RecordInfo<Contract> {
  // This is the name that messages print, as in "expected struct Contract with 3 elements".
  static constexpr std::string_view name = "Contract";
  // The tuple order matters beyond writing: it assigns the slots of the positional form, so
  // [1,"k"] fills version and key, and it decides which missing field is reported first, so {}
  // complains about version.
  static constexpr auto fields = std::make_tuple(field("version", &Contract::version),
                                                 field("key", &Contract::key),
                                                 field("exclusive", &Contract::exclusive).defaulted());
};

struct Marker {
  std::uint32_t version = 0;
  std::string account_id;
  std::optional<std::string> chatgpt_account_id;
  std::optional<std::string> user_identity;
};
template <>
struct RecordInfo<Marker> {
  static constexpr std::string_view name = "Marker";
  // The last two fields carry a default, which lets the positional form stop after account_id;
  // skip_if_none leaves them out of written text when empty.
  static constexpr auto fields = std::make_tuple(
      field("version", &Marker::version), field("account_id", &Marker::account_id),
      field("chatgpt_account_id", &Marker::chatgpt_account_id).defaulted().skip_if_none(),
      field("user_identity", &Marker::user_identity).defaulted().skip_if_none());
};

struct Account {
  std::string local_id;
  // Has no declared default, unlike the optional fields of Marker: the key may be absent from an
  // object, yet its slot must be filled in the positional form.
  std::optional<std::string> email;
  std::int64_t added_at = 0;
};
template <>
struct RecordInfo<Account> {
  // Differs from the C++ type name on purpose of the messages: errors say "struct AccountData",
  // never "struct Account".
  static constexpr std::string_view name = "AccountData";
  static constexpr auto fields =
      std::make_tuple(field("localId", &Account::local_id), field("email", &Account::email),
                      field("addedAt", &Account::added_at));
};

enum class SyncMethod { kAuto, kSymlink, kCopy };
template <>
struct EnumInfo<SyncMethod> {
  // The unknown-variant message lists the names in this order, and with three of them it reads
  // "expected one of `auto`, `symlink`, `copy`".
  static constexpr std::array<std::pair<SyncMethod, std::string_view>, 3> variants{
      {{SyncMethod::kAuto, "auto"}, {SyncMethod::kSymlink, "symlink"}, {SyncMethod::kCopy, "copy"}}};
};
enum class Location { kVevodaz, kUnified };
template <>
struct EnumInfo<Location> {
  // Two variants give the other wording of the unknown-variant message, "expected `vevodaz` or
  // `unified`".
  static constexpr std::array<std::pair<Location, std::string_view>, 2> variants{
      {{Location::kVevodaz, "vevodaz"}, {Location::kUnified, "unified"}}};
};

struct Settings {
  bool show = true;
  std::optional<std::uint32_t> retain;
  double rate = 0;
  // The initializers here and the defaults in RecordInfo are separate; a value changed in one
  // place must be changed in the other, or an empty object would no longer read as a
  // default-constructed record.
  std::uint8_t threshold = 95;
  SyncMethod method = SyncMethod::kAuto;
  std::optional<Location> location;
  bool claude_desktop = true;
  std::vector<std::string> order;
  std::map<std::string, double> rates;
  // Two different empties are possible: no value at all, which is skipped when writing, and a held
  // JSON null, which is written as null.
  std::optional<boost::json::value> carried;
};
template <>
struct RecordInfo<Settings> {
  static constexpr std::string_view name = "Settings";
  // Covers the combinations of policies: a default for an absent key, a condition for leaving a
  // field out when writing, and aliases that are accepted when reading while the declared key is
  // the one written and named in errors.
  static constexpr auto fields = std::make_tuple(
      field("show", &Settings::show).defaulted_with([] { return true; }),
      field("retain", &Settings::retain).skip_if_none(),
      field("rate", &Settings::rate).defaulted(),
      field("threshold", &Settings::threshold).defaulted_with([] { return std::uint8_t{95}; }),
      field("method", &Settings::method).defaulted(),
      field("location", &Settings::location).skip_if_none(),
      field("claude-desktop", &Settings::claude_desktop)
          .defaulted_with([] { return true; })
          .alias("claudeDesktop")
          .alias("claude_desktop"),
      field("order", &Settings::order).defaulted().skip_if_empty(),
      field("rates", &Settings::rates).defaulted().skip_if([](const auto& m) { return m.empty(); }),
      field("carried", &Settings::carried).skip_if_none());
};

struct Model {
  std::optional<std::string> name;
  boost::json::object extra;
};
template <>
struct RecordInfo<Model> {
  static constexpr std::string_view name = "OpenCodeModel";
  static constexpr auto fields = std::make_tuple(field("name", &Model::name).skip_if_none());
  // Pointing at a member here sends undeclared keys to that object instead of dropping them, and
  // it also removes the positional form, so an array is refused.
  static constexpr auto extra = &Model::extra;
};

struct Holder {
  Contract contract;
  std::vector<Marker> markers;
};
template <>
struct RecordInfo<Holder> {
  static constexpr std::string_view name = "Holder";
  // Nests records both directly and inside a vector, so errors raised inside an inner record can
  // be checked for position.
  static constexpr auto fields = std::make_tuple(field("contract", &Holder::contract),
                                                 field("markers", &Holder::markers).defaulted());
};

namespace {

// An outcome as text: "ok" or the error as displayed.
template <class T>
std::string text_outcome(std::string_view text) {
  auto r = read_text<T>(text);
  return r ? "ok" : r.error().to_string();
}
template <class T>
std::string value_outcome(std::string_view text) {
  // Parsing and reading are separate steps here; the "unparsable: " prefix marks a failure of the
  // first one, and check_cases looks for that word.
  auto v = parse(text);
  if (!v) return "unparsable: " + v.error().to_string();
  auto r = read_value<T>(*v);
  return r ? "ok" : r.error().to_string();
}

// One input with the outcome expected from each reader. Leaving from_value empty is the shorthand
// for the common case where the readers agree on everything but the position.
struct Case {
  std::string text;
  std::string from_text;   // outcome of read_text
  std::string from_value;  // outcome of parse + read_value; empty: same message without position
};

std::string strip_position(const std::string& s) {
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

// Takes the two outcome functions as arguments so that one loop serves every record and
// enumeration type; the input is added to each failure message to identify the row.
void check_cases(const std::vector<Case>& cases, auto text_fn, auto value_fn) {
  for (const auto& c : cases) {
    EXPECT_EQ(text_fn(c.text), c.from_text) << "text reader: " << c.text;
    std::string expected_value = c.from_value.empty() ? strip_position(c.from_text) : c.from_value;
    // When the text does not parse there is no value to hand to the value reader, so such a case
    // exercises the text reader alone.
    if (expected_value.rfind("unparsable", 0) == 0) continue;
    EXPECT_EQ(value_fn(c.text), expected_value) << "value reader: " << c.text;
  }
}

TEST(RecordReadTest, ContractRules) {
  // Columns depend on what was consumed. In {"version":1,"key":null} the null occupies bytes 20 to
  // 23 and the error says 23, its last byte; for "version":[1] the bracket at 12 is not consumed,
  // so the error says 11. A missing field is noticed at the closing brace. The unknown key holding
  // 2.5e999 passes from text because a skipped number is never converted, while a full parse finds
  // it out of range.
  check_cases(
      {
          {R"({"version":1,"key":"k","other":[1,{"x":2.5e999}]})", "ok", "unparsable: number "
                                                                          "out of range at line 1 "
                                                                          "column 44"},
          {R"({"version":1,"key":"k","other":[1,}})", "expected value at line 1 column 35",
           "unparsable: expected value at line 1 column 35"},
          {R"({"version":1,"key":null})", "invalid type: null, expected a string at line 1 column 23", ""},
          {R"({"key":"k"})", "missing field `version` at line 1 column 11", ""},
          {R"({})", "missing field `version` at line 1 column 2", ""},
          {R"({"version":1,"key":"a","version":2})", "duplicate field `version` at line 1 column 32",
           "ok"},
          {R"({"version":1.0,"key":"k"})",
           "invalid type: floating point `1.0`, expected u32 at line 1 column 14", ""},
          {R"({"version":1e2,"key":"k"})",
           "invalid type: floating point `100.0`, expected u32 at line 1 column 14", ""},
          {R"({"version":4294967296,"key":"k"})",
           "invalid value: integer `4294967296`, expected u32 at line 1 column 21", ""},
          {R"({"version":4294967295,"key":"k"})", "ok", ""},
          {R"({"version":-1,"key":"k"})",
           "invalid value: integer `-1`, expected u32 at line 1 column 13", ""},
          {R"({"version":"1\"\n","key":"k"})",
           "invalid type: string \"1\\\"\\n\", expected u32 at line 1 column 18", ""},
          {R"({"version":[1],"key":"k"})",
           "invalid type: sequence, expected u32 at line 1 column 11", ""},
          {R"({"version":1,"key":"k","exclusive":null})",
           "invalid type: null, expected a map at line 1 column 39", ""},
          {R"({"version":1,"key":"k",})", "trailing comma at line 1 column 24",
           "unparsable: trailing comma at line 1 column 24"},
          {R"({"version":1,"key":"k")", "EOF while parsing an object at line 1 column 22",
           "unparsable: EOF while parsing an object at line 1 column 22"},
          {R"([1,"k"])", "ok", ""},
          {R"([1,"k",{"a":1}])", "ok", ""},
          {R"([1])", "invalid length 1, expected struct Contract with 3 elements at line 1 column 3", ""},
          {R"([])", "invalid length 0, expected struct Contract with 3 elements at line 1 column 2", ""},
          {R"([1,"k",{},2])", "trailing characters at line 1 column 11",
           "invalid length 4, expected fewer elements in array"},
          {R"([1,"k",{},])", "trailing comma at line 1 column 11",
           "unparsable: trailing comma at line 1 column 11"},
          {R"([null,"k"])", "invalid type: null, expected u32 at line 1 column 5", ""},
          {R"("x")", "invalid type: string \"x\", expected struct Contract at line 1 column 3", ""},
          {R"(null)", "invalid type: null, expected struct Contract at line 1 column 4", ""},
          {R"(  true)", "invalid type: boolean `true`, expected struct Contract at line 1 column 6", ""},
          {R"([1,"k"] x)", "trailing characters at line 1 column 9",
           "unparsable: trailing characters at line 1 column 9"},
          {"{\n  \"version\": 1,\n  \"key\": 7\n}",
           "invalid type: integer `7`, expected a string at line 3 column 10", ""},
      },
      text_outcome<Contract>, value_outcome<Contract>);
}

TEST(RecordReadTest, OptionalAndDefaultedFields) {
  check_cases(
      {
          // Optional fields that may be left off the end of the positional form.
          {R"([1,"a"])", "ok", ""},
          {R"([1,"a",null,"u"])", "ok", ""},
          {R"([1])", "invalid length 1, expected struct Marker with 4 elements at line 1 column 3", ""},
          // A repeated optional key is a duplicate even when the first value was null.
          {R"({"version":1,"account_id":"a","user_identity":null,"user_identity":"x"})",
           "duplicate field `user_identity` at line 1 column 66", "ok"},
      },
      text_outcome<Marker>, value_outcome<Marker>);
  // The integer rows sit on the edges of the signed 64-bit range: -9223372036854775808 fits, while
  // 9223372036854775808 is one too large and is still named as an integer because it fits the
  // unsigned kind. -0 has no integer form that keeps its sign, so it arrives as the floating point
  // -0.0 and is refused.
  check_cases(
      {
          // An optional field without a default must still be present in the positional form.
          {R"(["id"])", "invalid length 1, expected struct AccountData with 3 elements at line 1 column 6", ""},
          {R"(["id",null])", "invalid length 2, expected struct AccountData with 3 elements at line 1 column 11", ""},
          {R"(["id",null,5])", "ok", ""},
          {R"({"localId":"id","addedAt":5})", "ok", ""},
          {R"({"email":"e"})", "missing field `localId` at line 1 column 13", ""},
          {R"({"localId":"id","addedAt":1.0})",
           "invalid type: floating point `1.0`, expected i64 at line 1 column 29", ""},
          {R"({"localId":"id","addedAt":9223372036854775808})",
           "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 45", ""},
          {R"({"localId":"id","addedAt":-9223372036854775808})", "ok", ""},
          {R"({"localId":"id","addedAt":-0})",
           "invalid type: floating point `-0.0`, expected i64 at line 1 column 28", ""},
          {R"({"localId":"id","email":null,"addedAt":1})", "ok", ""},
          {R"({"localId":"id","email":1,"addedAt":1})",
           "invalid type: integer `1`, expected a string at line 1 column 25", ""},
      },
      text_outcome<Account>, value_outcome<Account>);

  // Absent keys take none or their defaults.
  auto m = read_text<Marker>(R"({"version":2,"account_id":"a","unknown":{"deep":[null]}})");
  // The unknown key with nested content must be skipped whole for the read to succeed.
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->version, 2u);
  EXPECT_FALSE(m->chatgpt_account_id.has_value());
  // The positional form stops before the third slot, so exclusive has to come from its default, an
  // empty object.
  auto c = read_text<Contract>(R"([7,"k"])");
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->exclusive.empty());
}

TEST(RecordReadTest, SettingsDefaultsNullsAndAliases) {
  // A default covers an absent key only, hence {"show":null} fails while null is fine for the
  // optional fields. Aliases are distinct keys to the parser, so using two of them survives
  // parsing and both readers report a duplicate, under the declared key. Matching is
  // case-sensitive: a differently cased key is simply unknown. The 1e400 inside carried fails from
  // text too, because a kept value is converted, unlike a skipped one.
  check_cases(
      {
          {R"({})", "ok", ""},
          {R"({"show":null})", "invalid type: null, expected a boolean at line 1 column 12", ""},
          {R"({"show":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9", ""},
          {R"({"retain":null,"carried":null,"location":null})", "ok", ""},
          {R"({"retain":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12", ""},
          {R"({"retain":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 13", ""},
          {R"({"threshold":256})", "invalid value: integer `256`, expected u8 at line 1 column 16", ""},
          {R"({"rate":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 11", ""},
          {R"({"order":{}})", "invalid type: map, expected a sequence at line 1 column 9", ""},
          {R"({"order":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 15", ""},
          {R"({"rates":[]})", "invalid type: sequence, expected a map at line 1 column 9", ""},
          {R"({"rates":{"a":1,"b":"x"}})",
           "invalid type: string \"x\", expected f64 at line 1 column 23", ""},
          {R"({"method":"Copy"})",
           "unknown variant `Copy`, expected one of `auto`, `symlink`, `copy` at line 1 column 16", ""},
          {R"({"location":"Unified"})",
           "unknown variant `Unified`, expected `vevodaz` or `unified` at line 1 column 21", ""},
          {R"({"claudeDesktop":false,"claude_desktop":true})",
           "duplicate field `claude-desktop` at line 1 column 39", ""},
          {R"({"ClaudeDesktop":false})", "ok", ""},
          {R"({"carried":{"b":1,"a":[1e400]}})", "number out of range at line 1 column 28",
           "unparsable: number out of range at line 1 column 28"},
      },
      text_outcome<Settings>, value_outcome<Settings>);

  // The repeated "b" is a key of a map field, not a field of the record, so it is no duplicate
  // error. The keys of carried are deliberately not in alphabetical order, which would expose any
  // sorting.
  auto s = read_text<Settings>(
      R"({"rate":1,"claudeDesktop":false,"rates":{"b":2,"a":1,"b":3},"carried":{"z":1,"a":2}})");
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->rate, 1.0);  // a floating-point field reads an integer
  EXPECT_FALSE(s->claude_desktop);
  EXPECT_EQ(s->threshold, 95);
  EXPECT_TRUE(s->show);
  EXPECT_EQ(s->rates, (std::map<std::string, double>{{"a", 1}, {"b", 3}}));  // later value wins
  EXPECT_EQ(to_compact_text(s->carried), R"({"z":1,"a":2})");                // order as read
}

TEST(RecordReadTest, RecordThatKeepsUndeclaredKeys) {
  // The undeclared key x appears twice around other keys: the later value 3 wins but stays in the
  // earlier position, ahead of y.
  auto m = read_text<Model>(R"({"x":{"deep":[1]},"name":"n","y":2,"x":3})");
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->name, "n");
  EXPECT_EQ(to_compact_text(m->extra), R"({"x":3,"y":2})");
  // Written text puts the declared fields first and the kept keys after them, although x came
  // before name in the input.
  EXPECT_EQ(to_compact_text(*m), R"({"name":"n","x":3,"y":2})");
  // Read from an object only.
  EXPECT_EQ(text_outcome<Model>("[\"n\"]"),
            "invalid type: sequence, expected struct OpenCodeModel at line 1 column 0");
  // The text form of this error ends in column 0, since the bracket was looked at but nothing
  // consumed; the value reader gives the same message with no position.
  EXPECT_EQ(value_outcome<Model>("[\"n\"]"), "invalid type: sequence, expected struct OpenCodeModel");
  // Keeping undeclared keys does not relax the rule for declared ones. Column 18 is the closing
  // quote of the second "name", so the duplicate is reported before its value is read.
  EXPECT_EQ(text_outcome<Model>(R"({"name":"a","name":"b"})"),
            "duplicate field `name` at line 1 column 18");
}

TEST(RecordReadTest, NestedRecordErrorsKeepTheirOwnPosition) {
  // The positions must be those of the inner record: column 25 is the brace closing the contract
  // object and column 50 the bracket closing the inner [1], not the end of the whole text.
  check_cases(
      {
          {R"({"contract":{"version":1},"markers":[]})",
           "missing field `key` at line 1 column 25", ""},
          {R"({"contract":{"version":1,"key":"k"},"markers":[[1]]})",
           "invalid length 1, expected struct Marker with 4 elements at line 1 column 50", ""},
          {R"({"contract":[1,"k"],"markers":[{"version":1,"account_id":"a"}]})", "ok", ""},
          {R"({"contract":{"version":1,"key":"k"},"markers":{}})",
           "invalid type: map, expected a sequence at line 1 column 46", ""},
      },
      text_outcome<Holder>, value_outcome<Holder>);
}

TEST(RecordReadTest, DuplicateFromTextButLaterValueFromParsedValue) {
  const std::string text = R"({"version":1,"key":"first","key":"second"})";
  EXPECT_EQ(text_outcome<Contract>(text), "duplicate field `key` at line 1 column 32");
  // Parsing folds the two "key" members into one holding the later value, so the record reader
  // never sees a repetition.
  auto c = read_value<Contract>(parse(text).value());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->key, "second");
}

TEST(RecordReadTest, DepthLimitCountsRecordLevels) {
  // The record object is level 1, so a carried value may nest 126 levels below it.
  auto wrap = [](int levels) {
    // Builds nested arrays whose innermost one is empty, so the number of brackets alone sets the
    // depth.
    return R"({"carried":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_EQ(text_outcome<Settings>(wrap(126)), "ok");
  // The prefix {"carried": takes 11 bytes, so the 127th bracket is byte 138. With the record
  // object it would be the 128th open level, and the error names that bracket.
  EXPECT_EQ(text_outcome<Settings>(wrap(127)), "recursion limit exceeded at line 1 column 138");
}

// ---------------------------------------------------------------------------------------------
// Enumerations.

TEST(EnumReadTest, TextAndValueForms) {
  // A variant may be a plain string or an object with that single key and a null. After the first
  // null the text reader wants the closing brace, so a second key fails at column 12, the last
  // byte of that null. Several rows spell out both outcomes because the text reader stops at a
  // syntax-style "expected value" where the value reader can describe what it was given.
  check_cases(
      {
          {R"("copy")", "ok", ""},
          {R"({"symlink":null})", "ok", ""},
          {R"( { "auto" : null } )", "ok", ""},
          {R"("Copy")", "unknown variant `Copy`, expected one of `auto`, `symlink`, `copy` at line 1 column 6", ""},
          {R"({"Copy":null})", "unknown variant `Copy`, expected one of `auto`, `symlink`, `copy` at line 1 column 7", ""},
          {R"({"auto":false})", "invalid type: boolean `false`, expected unit at line 1 column 13", ""},
          {R"({"auto":null,"copy":null})", "expected value at line 1 column 12",
           "invalid value: map, expected map with a single key"},
          {R"({})", "expected value at line 1 column 2",
           "invalid value: map, expected map with a single key"},
          {R"(1)", "expected value at line 1 column 1",
           "invalid type: integer `1`, expected string or map"},
          {R"([])", "expected value at line 1 column 1",
           "invalid type: sequence, expected string or map"},
          {R"()", "EOF while parsing a value at line 1 column 0",
           "unparsable: EOF while parsing a value at line 1 column 0"},
      },
      text_outcome<SyncMethod>, value_outcome<SyncMethod>);
  // The table above only establishes that reading succeeds; these two lines check which enumerator
  // comes out, once for each reader.
  EXPECT_EQ(read_text<SyncMethod>(R"({"symlink":null})").value(), SyncMethod::kSymlink);
  EXPECT_EQ(read_value<Location>(boost::json::value("unified")).value(), Location::kUnified);
}

// ---------------------------------------------------------------------------------------------
// Writing.

TEST(RecordWriteTest, DeclaredOrderAndWritePolicies) {
  Settings s;
  // Five fields are missing from the output because their skip conditions hold on a fresh record:
  // retain, location, order, rates and carried. A whole-number double keeps its fraction, 0.0, so
  // it reads back as a double.
  EXPECT_EQ(to_compact_text(s),
            R"({"show":true,"rate":0.0,"threshold":95,"method":"auto","claude-desktop":true})");
  s.retain = 3;
  s.location = Location::kUnified;
  s.order = {"b", "a"};
  // Infinity has no JSON form and is written as null. The keys come out as a, z because std::map
  // iterates in key order, whereas the order vector keeps b, a.
  s.rates = {{"z", 1.5}, {"a", std::numeric_limits<double>::infinity()}};
  // The optional now holds a JSON null, so it counts as present and must appear in the output.
  s.carried = boost::json::value(nullptr);
  EXPECT_EQ(to_compact_text(s),
            R"({"show":true,"retain":3,"rate":0.0,"threshold":95,"method":"auto","location":"unified",)"
            R"("claude-desktop":true,"order":["b","a"],"rates":{"a":null,"z":1.5},"carried":null})");
  // The empty optional between the two strings must vanish without leaving a blank line or a stray
  // comma.
  EXPECT_EQ(to_pretty_text(Marker{1, "a", std::nullopt, "u"}),
            "{\n  \"version\": 1,\n  \"account_id\": \"a\",\n  \"user_identity\": \"u\"\n}");
}

TEST(RecordWriteTest, WrittenTextReadsBackToTheSameRecord) {
  // Written exactly as the compact writer would produce it, so plain text comparison is enough.
  // Each field differs from its default, for example threshold 0 instead of 95, so that a field
  // lost on the way would show; 4294967295 is the largest value retain can hold.
  const std::string text =
      R"({"show":false,"retain":4294967295,"rate":0.1,"threshold":0,"method":"symlink",)"
      R"("location":"vevodaz","claude-desktop":false,"order":["x"],"rates":{"a":1e-7},)"
      R"("carried":{"k":[1,"2",null]}})";
  auto s = read_text<Settings>(text);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(to_compact_text(*s), text);
  // Repeats the round trip through a parsed value instead of text, covering to_value and
  // read_value as a pair.
  auto again = read_value<Settings>(to_value(*s));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(to_compact_text(*again), text);
}

TEST(RecordWriteTest, ExtraNeverRepeatsADeclaredKey) {
  Model m;
  m.name = "declared";
  // Placed in extra by hand to collide with the declared field; the writer must drop this one,
  // since emitting both would give an object with a repeated key.
  m.extra["name"] = "from extra";
  m.extra["other"] = 1;
  EXPECT_EQ(to_compact_text(m), R"({"name":"declared","other":1})");
}

}  // namespace
}  // namespace vevodaz::formats::json
