/*
 * Turns the JSON arguments of a command into C++ values, or into a refusal text that names the
 * command and the key. Each reader finds its key through `lookup`, checks the kind of the value
 * and then copies it out, so results do not depend on the lifetime of the arguments.
 * `client_config_arg` does the same for a nested object, field by field, and stops at the first
 * field that fails.
 */
#include "desktop/command_args.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/formats/json/record.h"

namespace vevodaz::desktop::args {

namespace json = boost::json;

namespace {

// Returns null both for arguments that are not an object and for an absent key, so callers treat
// the two alike. A key that holds JSON null still gives a pointer. The pointer refers into `args`.
const json::value* lookup(const json::value& args, std::string_view key) {
  const auto* obj = args.if_object();
  if (!obj) return nullptr;
  return obj->if_contains(key);
}

std::string missing(std::string_view command, std::string_view key) {
  return invalid_args(command, key, fmt::format("command {} missing required key {}", command, key));
}

// The parser keeps an integer as signed when it fits and as unsigned above that, so both kinds
// have to be accepted. Floating point values give none, even `5.0`.
std::optional<std::uint64_t> as_u64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// "invalid value: integer `-1`, expected u32" for a number out of range, else a type refusal.
std::string integer_refusal(const json::value& v, std::string_view expected) {
  // An integer reaching this point has the right kind but the wrong range, such as 300 for a `u8`;
  // `1.5` or a string gets the type refusal instead.
  if (v.is_int64() || v.is_uint64()) return fmt::format("invalid value: {}, expected {}", describe(v), expected);
  return invalid_type(v, expected);
}

}  // namespace

std::string describe(const json::value& v) { return formats::json::unexpected_to_string(v); }

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string invalid_type(const json::value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::expected<json::value, std::string> any_arg(const json::value& args, std::string_view command,
                                                std::string_view key) {
  const auto* v = lookup(args, key);
  if (!v) return std::unexpected(missing(command, key));
  return *v;
}

std::expected<std::string, std::string> string_arg(const json::value& args, std::string_view command,
                                                   std::string_view key) {
  const auto* v = lookup(args, key);
  if (!v) return std::unexpected(missing(command, key));
  if (!v->is_string()) return std::unexpected(invalid_args(command, key, invalid_type(*v, "a string")));
  return std::string(v->get_string());
}

std::expected<std::uint32_t, std::string> u32_arg(const json::value& args, std::string_view command,
                                                  std::string_view key) {
  const auto* v = lookup(args, key);
  if (!v) return std::unexpected(missing(command, key));
  // `n` is tested before it is read. 4294967295 is accepted, while 4294967296 and -1 are refused
  // as out of range.
  auto n = as_u64(*v);
  if (!n || *n > 0xffffffffu) return std::unexpected(invalid_args(command, key, integer_refusal(*v, "u32")));
  return static_cast<std::uint32_t>(*n);
}

std::expected<std::optional<std::string>, std::string> optional_string_arg(const json::value& args,
                                                                           std::string_view command,
                                                                           std::string_view key) {
  const auto* v = lookup(args, key);
  // Absent and null both succeed with no value, so unlike the other readers this one never reports
  // a missing key.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid_args(command, key, invalid_type(*v, "a string")));
  return std::optional<std::string>(std::string(v->get_string()));
}

std::expected<ClientConfig, std::string> client_config_arg(const json::value& args, std::string_view command) {
  constexpr std::string_view kKey = "clientConfig";
  const auto* v = lookup(args, kKey);
  if (!v) return std::unexpected(missing(command, kKey));
  // Failures inside the object are reported under `clientConfig` too; only the detail tells which
  // field or value was wrong.
  auto fail = [&](std::string detail) { return std::unexpected(invalid_args(command, kKey, detail)); };
  const auto* obj = v->if_object();
  if (!obj) return fail(invalid_type(*v, "struct ClientConfig"));

  ClientConfig cfg;
  // The order decides which refusal is given: with both fields missing, `method` is the one named.
  for (std::string_view field : {"method", "url"}) {
    const auto* f = obj->if_contains(field);
    if (!f) return fail(fmt::format("missing field `{}`", field));
    if (!f->is_string()) return fail(invalid_type(*f, "a string"));
    (field == "method" ? cfg.method : cfg.url) = std::string(f->get_string());
  }
  // The key is required, though its array may be empty. Null counts as present and is refused as
  // not being a sequence. Pairs are appended in the order given, so repeated header names are all
  // kept.
  if (const auto* h = obj->if_contains("headers")) {
    if (!h->is_array()) return fail(invalid_type(*h, "a sequence"));
    for (const auto& pair : h->get_array()) {
      const auto* p = pair.if_array();
      if (!p) return fail(invalid_type(pair, "a tuple of size 2"));
      // The length is checked before elements 0 and 1 are read below.
      if (p->size() != 2) return fail(fmt::format("invalid length {}, expected a tuple of size 2", p->size()));
      for (const auto& part : *p)
        if (!part.is_string()) return fail(invalid_type(part, "a string"));
      cfg.headers.emplace_back(std::string((*p)[0].get_string()), std::string((*p)[1].get_string()));
    }
  } else {
    return fail("missing field `headers`");
  }
  // Absent or null leaves `data` unset, while an empty array sets it to an empty string, so the
  // two stay distinguishable.
  if (const auto* d = obj->if_contains("data"); d && !d->is_null()) {
    if (!d->is_array()) return fail(invalid_type(*d, "a sequence"));
    std::string bytes;
    bytes.reserve(d->get_array().size());
    for (const auto& b : d->get_array()) {
      auto n = as_u64(b);
      // Each element is one byte: 255 is stored, while 256 and -1 are refused and end the whole
      // read.
      if (!n || *n > 255) return fail(integer_refusal(b, "u8"));
      bytes.push_back(static_cast<char>(*n));
    }
    cfg.data = std::move(bytes);
  }
  // Both limits are optional and share one path, with `out` pointing at the member to fill. Absent
  // or null leaves it unset, and 0 is stored as a real value.
  for (auto [field, out] : {std::pair{std::string_view("maxRedirections"), &cfg.max_redirections},
                            std::pair{std::string_view("connectTimeout"), &cfg.connect_timeout_ms}}) {
    const auto* f = obj->if_contains(field);
    if (!f || f->is_null()) continue;
    auto n = as_u64(*f);
    if (!n) return fail(integer_refusal(*f, field == "maxRedirections" ? "usize" : "u64"));
    *out = *n;
  }
  return cfg;
}

}  // namespace vevodaz::desktop::args
