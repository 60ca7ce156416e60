/*
 * Pins down the canonical text, the hashes and the tool-argument rules against literal
 * expectations. Table-driven tests run small cases through the public functions, with a trace
 * naming the case that fails. Hashing is checked both against fixed digest prefixes and against a
 * separate one-shot SHA-256 of the text, so the streamed bytes and the built text must agree.
 */
#include "engine/proxy/json_canonical.h"

#include <cmath>
#include <limits>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "engine/formats/json/reader.h"

namespace vevodaz::proxy::json_canonical {
namespace {

namespace bj = boost::json;

// Takes value() without a check, so inputs have to be valid JSON.
bj::value parse(std::string_view text) { return formats::json::parse(text).value(); }

// Hashes with OpenSSL's SHA256 directly, so the expected value does not come from the streaming
// sink under test; the hex step is shared.
std::string sha256_short(const std::string& text) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return short_digest_hex(digest);
}

TEST(CanonicalJson, TextOfEachKindOfValue) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Byte order explains the key cases: B is 0x42 and a is 0x61, while the non-ASCII keys start
  // with the UTF-8 bytes 0xc3, 0xe2 and 0xf0, which all come after z at 0x7a.
  const Case cases[] = {
      {"members sorted, no blanks", R"({ "b" : 1, "a" : 2 })", R"({"a":2,"b":1})"},
      {"nested objects sorted, array order kept", R"([{"d":1,"c":2},{"b":[{"z":0,"y":1}],"a":null}])",
       R"([{"c":2,"d":1},{"a":null,"b":[{"y":1,"z":0}]}])"},
      {"prefix first, upper case before lower case", R"({"ab":1,"a":2,"B":3,"b":4})",
       R"({"B":3,"a":2,"ab":1,"b":4})"},
      {"keys by UTF-8 bytes", R"({"é":1,"z":2,"€":3,"😀":4})", R"({"z":2,"é":1,"€":3,"😀":4})"},
      {"more than twenty members",
       R"({"v":0,"u":0,"t":0,"s":0,"r":0,"q":0,"p":0,"o":0,"n":0,"m":0,"l":0,"k":0,"j":0,"i":0,"h":0,"g":0,"f":0,"e":0,"d":0,"c":0,"b":0,"a":0})",
       R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0,"j":0,"k":0,"l":0,"m":0,"n":0,"o":0,"p":0,"q":0,"r":0,"s":0,"t":0,"u":0,"v":0})"},
      {"numbers", R"([0,-7,18446744073709551615,-9223372036854775808,1.0,0.1,1e20,1e-7,-0.0,2.5])",
       R"([0,-7,18446744073709551615,-9223372036854775808,1.0,0.1,1e20,1e-7,-0.0,2.5])"},
      {"string escapes", "[\"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \\u007f \\u00e9 \\/\"]",
       "[\"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xc3\xa9 /\"]"},
      {"literals and empties", R"({"t":true,"f":false,"n":null,"o":{},"a":[]})",
       R"({"a":[],"f":false,"n":null,"o":{},"t":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_json_string(parse(c.input)), c.expected);
  }
}

TEST(CanonicalJson, NonFiniteNumbersBecomeNullAndNothingFails) {
  // Built in code because JSON text has no spelling for infinity or NaN.
  bj::value v = bj::array{std::numeric_limits<double>::infinity(), std::nan(""), 1.5};
  EXPECT_EQ(canonical_json_string(v), "[null,null,1.5]");
}

TEST(CanonicalJson, MemberOrderDoesNotChangeTextOrHash) {
  bj::value a = parse(R"({"b":1,"a":2})");
  bj::value b = parse(R"({"a":2,"b":1})");
  EXPECT_EQ(canonical_json_string(a), canonical_json_string(b));
  EXPECT_EQ(short_value_hash(&a), short_value_hash(&b));
  // Known digest prefixes: SHA-256 of {"a":2,"b":1}, {} and null.
  EXPECT_EQ(short_value_hash(&a), "d3626ac30a87e6f7");
  bj::value empty = bj::object{};
  // A default-constructed value is JSON null: it is present, so it is hashed, unlike the null
  // pointer at the end.
  bj::value null;
  EXPECT_EQ(short_value_hash(&empty), "44136fa355b3678a");
  EXPECT_EQ(short_value_hash(&null), "74234e98afe7498f");
  EXPECT_EQ(short_value_hash(nullptr), "absent");
}

TEST(CanonicalJson, HashOfLargeValueStreamsTheSameBytesAsTheText) {
  // Values whose text crosses the hash buffer many times, with strings longer than the buffer and
  // unsorted objects at every level.
  bj::object big;
  for (int i = 0; i < 2000; ++i) {
    // Keys run down from 9999 to 8000, all four digits long, so they arrive in descending byte
    // order and force the sorted route, as does z before a inside each member. The text exceeds
    // 120,000 bytes against a drain threshold of 8,192.
    big[std::to_string(9999 - i)] = bj::object{{"z", std::string(40, 'x')}, {"a", i}};
  }
  big["long"] = std::string(20000, 'q') + "\n\"";
  // With quotes the two plain strings make 8,193 and 8,194 bytes, just past the threshold, while
  // the array makes 6,001 (3,000 digits, 2,999 commas, two brackets) and reaches the digest in the
  // final drain alone.
  const bj::value values[] = {bj::value(std::move(big)), bj::value(std::string(8191, 'a')),
                              bj::value(std::string(8192, 'a')), bj::value(bj::array(3000, bj::value(1)))};
  for (const auto& v : values) {
    std::string text = canonical_json_string(v);
    std::string hash = short_value_hash(&v);
    EXPECT_EQ(hash, sha256_short(text));
    EXPECT_EQ(hash.size(), 16u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(CanonicalJson, ShortDigestKeepsLeadingZeros) {
  // Zero-filled, so bytes 2 to 6 give the five 00 pairs between ff and 01.
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 0x0a;
  digest[1] = 0xff;
  digest[7] = 0x01;
  digest[8] = 0xee;  // past the first 8 bytes
  EXPECT_EQ(short_digest_hex(digest), "0aff000000000001");
}

TEST(CanonicalJson, ToolArguments) {
  struct Case {
    const char* name;
    // The optional keeps a missing argument apart from a present JSON null: the first gives {},
    // the second null.
    std::optional<bj::value> arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "{}"},
      {"empty string", bj::value(""), "{}"},
      {"blank string, Unicode blanks too", bj::value(" \t\n\xe3\x80\x80 "), "{}"},
      {"string holding an object", bj::value(R"(  { "b": 1, "a": {"d": 2, "c": 3} } )"),
       R"({"a":{"c":3,"d":2},"b":1})"},
      {"string that is not JSON, blanks kept", bj::value("  not json {"), "  not json {"},
      {"string holding a string literal", bj::value(R"("a\u0041\/")"), R"("aA/")"},
      {"object", parse(R"({"y":[1,{"b":0,"a":0}],"x":1})"), R"({"x":1,"y":[1,{"a":0,"b":0}]})"},
      {"present null", bj::value(nullptr), "null"},
      {"number", bj::value(3), "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalize_tool_arguments(c.arguments ? &*c.arguments : nullptr), c.expected);
  }
}

TEST(CanonicalJson, StringIfParseable) {
  EXPECT_EQ(canonicalize_json_string_if_parseable(R"( "x\ty" )"), R"("x\ty")");
  EXPECT_EQ(canonicalize_json_string_if_parseable(" {\"b\":1,\"a\":2}\n"), R"({"a":2,"b":1})");
  EXPECT_EQ(canonicalize_json_string_if_parseable("  "), "  ");
  EXPECT_EQ(canonicalize_json_string_if_parseable(" [1,] "), " [1,] ");
}

}  // namespace
}  // namespace vevodaz::proxy::json_canonical
