#include "tool-config/stored.h"

#include <boost/json/object.hpp>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::tool_config {

Stored Stored::read(std::optional<std::string_view> text) {
  Stored stored;
  if (!text) return stored;
  auto parsed = formats::json::parse(*text);
  if (!parsed || !parsed->is_object()) {
    stored.note = std::string(*text);
    return stored;
  }
  const auto& obj = parsed->get_object();
  if (const auto* note = obj.if_contains("note"); note != nullptr && note->is_string()) {
    stored.note = std::string(note->get_string());
  }
  if (const auto* before = obj.if_contains("before"); before != nullptr && !before->is_null()) {
    stored.before = *before;
  }
  return stored;
}

std::string Stored::text() const {
  boost::json::object obj;
  obj["note"] = note ? boost::json::value(*note) : boost::json::value(nullptr);
  obj["before"] = before ? *before : boost::json::value(nullptr);
  // The stored value came from our own parser or from plain strings: only a non-finite double
  // could fail to write, and none can get here. Fall back to the empty record all the same.
  auto out = formats::json::write_compact(obj);
  return out ? std::move(*out) : std::string(R"({"note":null,"before":null})");
}

}  // namespace vevodaz::tool_config
