/*
 * Turns a JSON value into one canonical text, or into the SHA-256 of that text, through a single
 * recursive writer. The writer appends to the sink's string and calls flush after each value; the
 * text sink keeps everything, while the hashing sink feeds the string to OpenSSL and empties it
 * once it is large enough. Because both paths share the writer, the hash covers the same bytes as
 * the text. The string functions put trimming and parsing in front of it.
 */
#include "engine/proxy/json_canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <openssl/evp.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::json_canonical {
namespace {

namespace bj = boost::json;

constexpr std::size_t kInitialCapacity = 128;
constexpr std::size_t kHashBuffer = 8192;

// Receives the canonical text piece by piece in a string buffer; `flush` is called after each
// piece so a hashing sink can drain it.
struct TextSink {
  std::string& out;
  void flush() {}
};

class HashSink {
 public:
  HashSink() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    // SHA-256 initialisation fails only when OpenSSL cannot allocate; the digest then covers
    // nothing, which is still a value and never a crash.
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
    // Room for twice the drain threshold, because the size is tested after a value has been
    // appended: 8,000 bytes waiting plus a 5,000-byte string still fit in 16,384. A longer string
    // makes the buffer grow.
    buffer_.reserve(kHashBuffer * 2);
  }
  std::string& out() { return buffer_; }
  void flush() {
    if (buffer_.size() >= kHashBuffer) drain();
  }
  // Drains the rest below the threshold first, or the tail of the text would be missing from the
  // digest. With ok_ false the result stays 32 zero bytes. Call it once, after the last write.
  std::array<std::uint8_t, 32> finish() {
    drain();
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (ok_) EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    return digest;
  }

 private:
  void drain() {
    if (ok_ && !buffer_.empty()) EVP_DigestUpdate(ctx_.get(), buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  std::string buffer_;
  bool ok_ = false;
};

template <class I>
void append_integer(std::string& out, I v) {
  // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters, so the
  // conversion fits and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool key_less(const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); }

// `out` has to be the sink's own string. A nested call may leave it empty after a flush, so
// separators depend on a `first` flag and not on the last character written.
template <class Sink>
void write(const bj::value& v, std::string& out, Sink& sink) {
  switch (v.kind()) {
    case bj::kind::null: out.append("null"); break;
    case bj::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    case bj::kind::int64: append_integer(out, v.get_int64()); break;
    case bj::kind::uint64: append_integer(out, v.get_uint64()); break;
    case bj::kind::double_:
      if (std::isfinite(v.get_double())) {
        formats::json::append_finite_double(out, v.get_double());
      } else {
        out.append("null");
      }
      break;
    case bj::kind::string: formats::json::append_string_literal(out, v.get_string()); break;
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(e, out, sink);
      }
      out.push_back(']');
      break;
    }
    case bj::kind::object: {
      const auto& obj = v.get_object();
      out.push_back('{');
      auto member = [&](const bj::key_value_pair& kv, bool first) {
        if (!first) out.push_back(',');
        formats::json::append_string_literal(out, kv.key());
        out.push_back(':');
        write(kv.value(), out, sink);
      };
      bool ordered = true;
      // Compares neighbours and stops at the first descending pair: for keys a, c, b it accepts c
      // after a, then rejects b after c, and the sorted route is taken. With zero or one member
      // the loop does not run and the object counts as ordered.
      for (std::size_t i = 1; i < obj.size() && ordered; ++i) {
        ordered = !((obj.begin() + i)->key() < (obj.begin() + i - 1)->key());
      }
      if (ordered) {
        bool first = true;
        for (const auto& kv : obj) {
          member(kv, first);
          first = false;
        }
      } else {
        std::vector<const bj::key_value_pair*> refs;
        refs.reserve(obj.size());
        for (const auto& kv : obj) refs.push_back(&kv);
        // Keys of one object are distinct, so a stable and an unstable sort agree.
        std::sort(refs.begin(), refs.end(), key_less);
        bool first = true;
        for (const auto* kv : refs) {
          member(*kv, first);
          first = false;
        }
      }
      out.push_back('}');
      break;
    }
  }
  sink.flush();
}

}  // namespace

void CanonicalValue::append_to(std::string& out) const {
  TextSink sink{out};
  write(value_, out, sink);
}

std::array<std::uint8_t, 32> CanonicalValue::sha256() const {
  HashSink sink;
  write(value_, sink.out(), sink);
  return sink.finish();
}

std::string canonical_json_string(const boost::json::value& value) {
  std::string out;
  out.reserve(kInitialCapacity);
  CanonicalValue(value).append_to(out);
  return out;
}

std::string canonicalize_json_string_if_parseable(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::string(text);
  auto parsed = formats::json::parse(trimmed);
  if (!parsed) return std::string(text);
  return canonical_json_string(*parsed);
}

std::string canonicalize_tool_arguments(const boost::json::value* arguments) {
  if (arguments == nullptr) return "{}";
  if (const auto* s = arguments->if_string()) {
    std::string_view text(s->data(), s->size());
    // Tested here because the helper below hands blank text back unchanged, whereas blank
    // arguments must become an empty object.
    if (trim_unicode_whitespace(text).empty()) return "{}";
    return canonicalize_json_string_if_parseable(text);
  }
  return canonical_json_string(*arguments);
}

std::string short_digest_hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes) {
  // Fetched once: the implicit fetch behind EVP_sha256() costs as much as hashing a short name.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // A null fetch result is kept as well, so each later call then takes the EVP_sha256() route.
  const EVP_MD* md = fetched != nullptr ? fetched : EVP_sha256();
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, md, nullptr) != 1) digest.fill(0);
  return digest;
}

std::string short_value_hash(const boost::json::value* value) {
  // No 16-digit hash can equal this word, so a missing value stays distinct from a JSON null,
  // which is hashed.
  if (value == nullptr) return "absent";
  return short_digest_hex(CanonicalValue(*value).sha256());
}

}  // namespace vevodaz::proxy::json_canonical
