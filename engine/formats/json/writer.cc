/*
 * Turns a boost::json value tree into JSON text, either compact or indented by two spaces per
 * level, by appending to one string. A recursive walk carries the output and the two mode flags,
 * and hands strings, integers and doubles to free helpers that the standalone functions at the end
 * partly share. JSON has no NaN or infinity, so the entry points differ in how they treat them:
 * the `write_` and `append_compact` functions fail, while the `value_to_` functions print null. A
 * failed walk leaves partial text behind, which its caller has to drop.
 */
#include "engine/formats/json/writer.h"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/formats/json/record.h"
#include "engine/formats/json/string_scan.h"

namespace vevodaz::formats::json {

namespace {

// Per byte: 0 = copy, otherwise the letter of a two-character escape, or 'u' for \u00XX.
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  // The default for all control characters comes first, because the assignments below overwrite
  // the five that have a short escape.
  for (int i = 0; i < 0x20; ++i) t[i] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Copies each run of ordinary bytes in one append and escapes only the byte that ended it. Bytes
// from 0x80 up pass through unchanged, so UTF-8 text is neither validated nor rewritten.
void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    // Every byte kEscape changes is one the scan stops at, and no other.
    const char* stop = string_scan::next_special(p, end);
    out.append(p, stop);
    if (stop == end) break;
    p = stop;
    // The cast keeps the index in 0 to 255 where char is signed.
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      auto b = static_cast<unsigned char>(*p);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
    ++p;
  }
  out.push_back('"');
}

template <class I>
void append_integer(std::string& out, I v) {
  // The longest 64-bit integer takes 20 characters, so to_chars cannot run out of room and its
  // error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The layout of a finite double from its shortest digits: integers up to 16 digits in full with
// ".0", other numbers with a decimal exponent of -5 to 15 in positional form, the rest in
// scientific form "1.5e300" / "1e-7".
void append_double(std::string& out, double d) {
  // Negative zero also compares equal to 0, so the sign has to come from signbit. Callers must
  // pass a finite value: the text for NaN or infinity has no 'e' to stop the digit loop below.
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // buf holds [-]D[.DDDD]e(+|-)XX
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int length = 0;
  // Drops the point, so 1234.5, printed as 1.2345e+03, yields digits 12345 with length 5, e10 = 3,
  // kk = 4 and k = -1.
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  ++p;  // 'e'
  bool neg = *p == '-';
  ++p;
  int e10 = 0;
  for (; p != r.ptr; ++p) e10 = e10 * 10 + (*p - '0');
  if (neg) e10 = -e10;
  const int kk = e10 + 1;     // the value lies in [10^(kk-1), 10^kk)
  const int k = kk - length;  // value = digits * 10^k
  // No fractional digits: 1500 has digits 15, kk = 4 and k = 2, so two zeros are added for 1500.0.
  if (k >= 0 && kk <= 16) {
    out.append(digits, length);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    // Here k is negative, so the point falls inside the digits: 12.5 has digits 125 and kk = 2.
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    // For 0.00125, kk is -2, so two zeros go between the point and 125.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, length - 1);
    }
    out.push_back('e');
    // Printing the exponent as an integer drops the plus sign and zero padding of to_chars: e-07
    // becomes e-7.
    append_integer(out, kk - 1);
  }
}

class Writer {
 public:
  Writer(std::string& out, bool pretty, bool nonfinite_as_null)
      : out_(out), pretty_(pretty), nonfinite_as_null_(nonfinite_as_null) {}

  // Appends `v` and returns false at the first non-finite double unless those become null; the
  // false passes up through every enclosing container at once. `depth` is the level of `v` itself
  // and affects only indentation.
  bool write(const boost::json::value& v, int depth) {
    switch (v.kind()) {
      case boost::json::kind::null: out_.append("null"); return true;
      case boost::json::kind::bool_: out_.append(v.get_bool() ? "true" : "false"); return true;
      case boost::json::kind::int64: append_integer(out_, v.get_int64()); return true;
      case boost::json::kind::uint64: append_integer(out_, v.get_uint64()); return true;
      case boost::json::kind::double_: {
        double d = v.get_double();
        if (!std::isfinite(d)) {
          if (!nonfinite_as_null_) return false;
          out_.append("null");
          return true;
        }
        append_double(out_, d);
        return true;
      }
      case boost::json::kind::string: append_string(out_, v.get_string()); return true;
      case boost::json::kind::array: {
        const auto& arr = v.get_array();
        // Returning early keeps an empty array as [] in pretty mode too, with no line break
        // between the brackets.
        if (arr.empty()) {
          out_.append("[]");
          return true;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& e : arr) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          if (!write(e, depth + 1)) return false;
        }
        // Uses the container's own depth, so the closing bracket lines up with the line that
        // opened it.
        newline(depth);
        out_.push_back(']');
        return true;
      }
      case boost::json::kind::object: {
        const auto& obj = v.get_object();
        if (obj.empty()) {
          out_.append("{}");
          return true;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& kv : obj) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          append_string(out_, kv.key());
          out_.append(pretty_ ? ": " : ":");
          if (!write(kv.value(), depth + 1)) return false;
        }
        newline(depth);
        out_.push_back('}');
        return true;
      }
    }
    return true;
  }

 private:
  void newline(int depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  std::string& out_;
  bool pretty_;
  bool nonfinite_as_null_;
};

JsonError non_finite_error() { return JsonError{std::string(kNonFiniteNumber), 0, 0}; }

}  // namespace

std::expected<std::string, JsonError> write_compact(const boost::json::value& v) {
  std::string out;
  if (!Writer(out, false, false).write(v, 0)) return std::unexpected(non_finite_error());
  return out;
}

std::expected<std::string, JsonError> write_pretty(const boost::json::value& v) {
  std::string out;
  if (!Writer(out, true, false).write(v, 0)) return std::unexpected(non_finite_error());
  return out;
}

// Appends after whatever `out` already holds; on failure it cuts back to the starting size, so the
// earlier content survives and no partial value remains.
std::expected<void, JsonError> append_compact(std::string& out, const boost::json::value& v) {
  const std::size_t size = out.size();
  if (!Writer(out, false, false).write(v, 0)) {
    out.resize(size);
    return std::unexpected(non_finite_error());
  }
  return {};
}

void append_string_literal(std::string& out, std::string_view s) { append_string(out, s); }

// Leaves `out` untouched for NaN or infinity, and gives the caller no signal of it.
void append_finite_double(std::string& out, double d) {
  if (std::isfinite(d)) append_double(out, d);
}

// Unlike the JSON writers, this spells out non-finite values, so its result is not always valid
// JSON.
std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  append_double(out, d);
  return out;
}

std::string value_to_compact_text(const boost::json::value& v) {
  std::string out;
  // The result can be ignored because write returns false only for non-finite numbers, which this
  // mode turns into null.
  Writer(out, false, true).write(v, 0);
  return out;
}

std::string value_to_pretty_text(const boost::json::value& v) {
  std::string out;
  Writer(out, true, true).write(v, 0);
  return out;
}

}  // namespace vevodaz::formats::json
