#include "tool-config/own/cursor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "tool-config/files.h"
#include "tool-config/own/json_file.h"
#include "tool-config/own/notes.h"
#include "engine/formats/text/utf8.h"

namespace vevodaz::tool_config::own {
namespace {

constexpr std::string_view kModelsPath = "/__byok-api__/api/models";
constexpr std::string_view kHealthPath = "/__byok-api__/healthz";

std::unexpected<ToolConfigError> failed(std::string message) {
  return std::unexpected(ToolConfigError::failed(std::move(message)));
}

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// An exchange whose outcome is not a 2xx answer (or a 404 where that counts) becomes the error.
ToolResult<ByokResponse> exchange(const Client& client, std::string_view method, std::string_view path,
                                  const std::optional<std::string>& body, bool accept_404 = false) {
  auto r = client.send(method, path, body);
  if (!r) {
    switch (r.error()) {
      case ByokFailure::Unreachable: return std::unexpected(ToolConfigError::not_running(Tool::CursorByok));
      case ByokFailure::TimedOut: return failed("cursor-byok did not answer in time");
      case ByokFailure::Broken: return failed("cursor-byok's answer could not be read");
    }
  }
  if (!is_2xx(r->status) && !(accept_404 && r->status == 404)) {
    return failed(fmt::format("cursor-byok answered HTTP {}", r->status));
  }
  return std::move(*r);
}

std::optional<std::vector<CursorByok::Row>> rows(std::string_view body) {
  auto parsed = formats::json::parse(body);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<CursorByok::Row> out;
  for (const auto& item : parsed->get_array()) {
    const auto* obj = item.if_object();
    if (obj == nullptr) return std::nullopt;
    auto text = [&](std::string_view key) -> std::optional<std::string> {
      const auto* v = obj->if_contains(key);
      if (v == nullptr || !v->is_string()) return std::nullopt;
      return std::string(v->get_string());
    };
    auto hash = text("model_hash");
    auto id = text("model_id");
    auto display = text("display_name");
    auto type = text("type");
    if (!hash || !id || !display || !type) return std::nullopt;
    if (*type != "anthropic" && *type != "openai" && *type != "gemini") return std::nullopt;
    out.push_back({std::move(*hash), std::move(*id), std::move(*type)});
  }
  return out;
}

std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "http://{address}:{port}" as the locator answers it, with an optional final "/": the address a
// loopback IPv4 address (127.0.0.0/8) or a bracketed loopback IPv6 address ("[::1]"), the port
// 1..65535 with one optional "+". Anything else is refused: the key only ever goes to loopback.
std::optional<std::pair<std::string, std::uint16_t>> loopback_endpoint(std::string_view address) {
  constexpr std::string_view prefix = "http://";
  if (!address.starts_with(prefix)) return std::nullopt;
  address.remove_prefix(prefix.size());
  if (address.ends_with('/')) address.remove_suffix(1);
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view digits = address.substr(colon + 1);
  std::string text;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    text = std::string(host.substr(1, host.size() - 2));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
    if (!IN6_IS_ADDR_LOOPBACK(&v6) && !(IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127)) return std::nullopt;
  } else {
    text = std::string(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) != 1 || (ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
  }
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return std::pair<std::string, std::uint16_t>(std::move(text), static_cast<std::uint16_t>(port));
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

CursorByok::CursorByok(std::unique_ptr<ByokLocator> locator, std::chrono::milliseconds connect_timeout,
                       std::chrono::milliseconds request_timeout)
    : locator_(std::move(locator)), connect_timeout_(connect_timeout), request_timeout_(request_timeout) {}

std::filesystem::path CursorByok::record_path() { return data_dir() / "cursor-byok.json"; }

std::string_view CursorByok::model_type(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("claude") != std::string::npos || lower.find("anthropic") != std::string::npos) return "anthropic";
  return "openai";
}

ToolResult<std::optional<Client>> CursorByok::client() {
  auto address = locator_->locate();
  if (!address) return std::optional<Client>();
  auto endpoint = loopback_endpoint(*address);
  if (!endpoint) return failed("cursor-byok's address is not a loopback address");
  return std::optional<Client>(Client{connect_timeout_, request_timeout_, endpoint->second, endpoint->first});
}

ToolResult<std::vector<CursorByok::Row>> CursorByok::list(const Client& client) {
  VZ_TRY(auto answer, exchange(client, "GET", kModelsPath, std::nullopt));
  auto listed = rows(answer.body);
  if (!listed) return failed("cursor-byok sent a model list we could not read");
  return std::move(*listed);
}

ToolResult<std::vector<CursorByok::Row>> CursorByok::create(const Client& client, const ProviderSpec& spec) {
  const auto base_url = trim_trailing_slashes(spec.base_url);
  boost::json::array entries;
  for (std::size_t i = 0; i < spec.models.size(); ++i) {
    const auto& m = spec.models[i];
    boost::json::object e;
    e["sort_order"] = static_cast<std::uint64_t>(i);
    e["display_name"] = m;
    e["group_name"] = spec.name;
    e["type"] = model_type(m);
    e["base_url"] = base_url;
    e["use_full_url"] = false;
    e["api_key"] = spec.api_key;
    e["tooltip_data"] = "Model: " + m;
    e["model_id"] = m;
    e["openai_endpoint"] = "/v1/chat/completions";
    e["openai_extra_params_enabled"] = false;
    e["openai_extra_params"] = boost::json::object();
    e["custom_headers_enabled"] = false;
    e["custom_headers"] = boost::json::object();
    e["anthropic_extra_params_enabled"] = false;
    e["anthropic_extra_params"] = boost::json::object();
    entries.emplace_back(std::move(e));
  }
  boost::json::object request;
  request["models"] = std::move(entries);
  auto body = formats::json::write_compact(request);
  if (!body) return failed(body.error().to_string());
  VZ_TRY(auto answer, exchange(client, "POST", kModelsPath, std::move(*body)));
  auto created = rows(answer.body);
  if (!created) return failed("cursor-byok's answer to our create could not be read");
  return std::move(*created);
}

ToolResult<void> CursorByok::erase(const Client& client, const std::string& model_hash) {
  auto path = fmt::format("{}/{}", kModelsPath, percent_encode(model_hash));
  VZ_TRY_VOID(exchange(client, "DELETE", path, std::nullopt, /*accept_404=*/true));
  return {};
}

ToolResult<bool> CursorByok::kept(const Client& client, const std::vector<Row>& created) {
  VZ_TRY(auto listed, list(client));
  std::set<std::string> created_ids;
  std::set<std::pair<std::string, std::string>> created_pairs;
  for (const auto& r : created) {
    created_ids.insert(r.model_id);
    created_pairs.emplace(r.model_id, r.type);
  }
  std::vector<const Row*> matching;
  std::set<std::pair<std::string, std::string>> listed_pairs;
  for (const auto& r : listed) {
    if (!created_ids.contains(r.model_id)) continue;
    matching.push_back(&r);
    listed_pairs.emplace(r.model_id, r.type);
  }
  if (matching.size() != created.size()) return false;
  if (created_pairs != listed_pairs) return false;
  return std::all_of(matching.begin(), matching.end(), [](const Row* r) { return !r->model_hash.empty(); });
}

ToolResult<std::optional<std::vector<std::string>>> CursorByok::record() {
  const auto path = record_path();
  auto refuse = [&](std::string_view reason) {
    return failed(fmt::format(
        "our cursor-byok record {} cannot be read ({}); the file has not been changed: delete it and apply again",
        path_display(path), reason));
  };
  auto value = read_json(path);
  if (!value) {
    // Read failures keep their own text; text that is not JSON has its own reason.
    if (const auto* lib = value.error().as<ToolConfigError::Library>()) {
      if (const auto* io = lib->error.as<AppError::Io>()) return refuse(io->error.to_string());
      return refuse(lib->error.to_string());
    }
    return refuse("it is not valid JSON");
  }
  if (!*value) {
    // read_json answers none for a missing file and for a blank one alike.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return std::optional<std::vector<std::string>>();
    return refuse("it is empty");
  }
  const auto* obj = (*value)->if_object();
  const auto* models = obj != nullptr ? obj->if_contains("models") : nullptr;
  if (models == nullptr || !models->is_array()) return refuse("it is not in the shape we write");
  std::vector<std::string> ids;
  for (const auto& m : models->get_array()) {
    if (!m.is_string()) return refuse("it is not in the shape we write");
    ids.emplace_back(m.get_string());
  }
  return std::optional<std::vector<std::string>>(std::move(ids));
}

ToolResult<void> CursorByok::save_record(const std::vector<std::string>& model_ids) {
  boost::json::array ids;
  for (const auto& id : model_ids) ids.emplace_back(id);
  boost::json::object record;
  record["models"] = std::move(ids);
  return write_json(record_path(), record, files::Permissions::KeepPermissions);
}

ToolResult<void> CursorByok::clear_record() {
  const auto path = record_path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(ToolConfigError::library(AppError::io(path, IoError::from_errno(errno))));
  }
  return {};
}

ToolResult<void> CursorByok::write(const ProviderSpec& spec) {
  if (spec.tool != Tool::CursorByok) return std::unexpected(ToolConfigError::unsupported(spec.tool));
  VZ_TRY(auto recorded, record());
  const std::vector<std::string> ours = recorded.value_or(std::vector<std::string>());

  VZ_TRY(auto found, client());
  if (!found) return std::unexpected(ToolConfigError::not_running(Tool::CursorByok));
  const Client& c = *found;
  auto healthy = c.send("GET", kHealthPath, std::nullopt);
  if (!healthy || !is_2xx(healthy->status)) {
    auto models = c.send("GET", kModelsPath, std::nullopt);
    if (!models || !is_2xx(models->status)) return std::unexpected(ToolConfigError::not_running(Tool::CursorByok));
  }

  if (spec.models.empty()) return failed("the import plan names no models");
  std::set<std::string> distinct(spec.models.begin(), spec.models.end());
  if (distinct.size() != spec.models.size()) return failed("the import plan names a model twice");

  VZ_TRY(auto listed, list(c));
  std::vector<std::string> conflicts;
  for (const auto& r : listed) {
    if (distinct.contains(r.model_id) && !contains(ours, r.model_id)) conflicts.push_back(r.model_id);
  }
  if (!conflicts.empty()) return std::unexpected(ToolConfigError::conflict(Tool::CursorByok, std::move(conflicts)));

  for (const auto& r : listed) {
    if (contains(ours, r.model_id)) VZ_TRY_VOID(erase(c, r.model_hash));
  }
  VZ_TRY(auto created, create(c, spec));
  VZ_TRY(bool confirmed, kept(c, created));
  if (!confirmed) return failed("cursor-byok did not keep the models we wrote; apply again");

  std::vector<std::string> ids;
  for (const auto& r : created) ids.push_back(r.model_id);
  VZ_TRY_VOID(save_record(ids));
  return notes::set(Tool::CursorByok, spec.note);
}

ToolResult<void> CursorByok::remove(Tool tool, std::string_view) {
  if (tool != Tool::CursorByok) return std::unexpected(ToolConfigError::unsupported(tool));
  VZ_TRY(auto recorded, record());
  if (!recorded || recorded->empty()) return {};
  VZ_TRY(auto found, client());
  if (!found) return std::unexpected(ToolConfigError::not_running(Tool::CursorByok));
  VZ_TRY(auto listed, list(*found));
  for (const auto& r : listed) {
    if (contains(*recorded, r.model_id)) VZ_TRY_VOID(erase(*found, r.model_hash));
  }
  VZ_TRY_VOID(clear_record());
  return notes::set(Tool::CursorByok, std::nullopt);
}

ToolResult<std::optional<Written>> CursorByok::written(Tool tool, std::string_view) {
  if (tool != Tool::CursorByok) return std::unexpected(ToolConfigError::unsupported(tool));
  VZ_TRY(auto recorded, record());
  if (!recorded || recorded->empty()) return std::optional<Written>();
  auto note = notes::get(Tool::CursorByok);
  VZ_TRY(auto found, client());
  if (!found) return std::optional<Written>(Written{note, false});
  auto listed = list(*found);
  if (!listed) {
    if (listed.error().is<ToolConfigError::NotRunning>()) return std::optional<Written>(Written{note, false});
    return std::unexpected(std::move(listed).error());
  }
  bool all = std::all_of(recorded->begin(), recorded->end(), [&](const std::string& id) {
    return std::any_of(listed->begin(), listed->end(), [&](const Row& r) { return r.model_id == id; });
  });
  return std::optional<Written>(Written{note, all});
}

}  // namespace vevodaz::tool_config::own
