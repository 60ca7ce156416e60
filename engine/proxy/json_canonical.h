// Canonical JSON text and short hashes: one text per JSON value whatever order its objects'
// members were written in, and a 16-hex-digit digest of that text.
//
//   canonical_json_string(boost::json::parse(R"({"b":1,"a":[{"d":2,"c":3}]})"));
//       // {"a":[{"c":3,"d":2}],"b":1}
//   short_value_hash(&body);                     // "3f0c9a1d2b4e5f60" (first 8 bytes of SHA-256)
//   short_value_hash(nullptr);                   // "absent"
//   canonicalize_tool_arguments(&args);          // arguments as an object or a JSON string
//
// The text is the compact writer's (engine/formats/json/writer.h): no whitespace, strings with
// only the quote, the backslash and control characters escaped (everything else, DEL and non-ASCII
// included, as UTF-8), integers in full, doubles in their shortest round-trip form ("1.0", "1e20"),
// with two differences: every object's keys are in ascending byte order, and a non-finite double
// is written "null" (so nothing here ever fails). Arrays keep their order.
//
// No copy of the value is made: objects already in key order are written straight through,
// others through a sorted list of member references; hashing streams the text through an 8 KiB
// buffer into SHA-256 instead of building it. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace vevodaz::proxy::json_canonical {

// A borrowed view of one JSON value that writes its canonical text. It owns nothing: the value
// must outlive it. Both writes produce the same bytes.
class CanonicalValue {
 public:
  explicit CanonicalValue(const boost::json::value& value) : value_(value) {}

  // Appends the canonical text to `out`.
  void append_to(std::string& out) const;
  // The SHA-256 digest of the canonical text, computed without materialising the text.
  std::array<std::uint8_t, 32> sha256() const;

 private:
  const boost::json::value& value_;
};

// The canonical text of `value` as a new string.
std::string canonical_json_string(const boost::json::value& value);

// Tool-call arguments as one text, whether they came as an object or as a string holding JSON:
// absent (nullptr), or a string that is blank after trimming Unicode white space: "{}"; another
// string: `canonicalize_json_string_if_parseable` of its untrimmed text; any other value
// (null included, which gives "null"): its canonical text.
std::string canonicalize_tool_arguments(const boost::json::value* arguments);

// The canonical text of the JSON that `text` holds once trimmed; `text` unchanged (untrimmed)
// when it is blank or does not parse.
std::string canonicalize_json_string_if_parseable(std::string_view text);

// "absent" for nullptr, else the short hash of the SHA-256 of the value's canonical text.
std::string short_value_hash(const boost::json::value* value);

// The first 8 bytes of a SHA-256 digest as 16 lower-case hex digits ("0a" for byte 0x0a).
std::string short_digest_hex(const std::array<std::uint8_t, 32>& digest);

// The SHA-256 digest of `bytes` (OpenSSL's one-shot digest; all zero only when OpenSSL cannot
// allocate, which still gives a value).
std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes);

}  // namespace vevodaz::proxy::json_canonical
