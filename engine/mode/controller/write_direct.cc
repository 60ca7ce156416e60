// Leaving proxy mode (controller.h): the direct form written back, the mode record set to direct.
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/redact.h"
#include "engine/database/database.h"
#include "engine/live/project/gemini.h"
#include "engine/live/project/grok.h"
#include "engine/mode/controller/codex_proxy.h"
#include "engine/mode/controller/controller.h"
#include "engine/mode/current.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/provider/claude/official.h"
#include "engine/services/provider/gemini/direct.h"
#include "engine/services/provider/grok/direct.h"
#include "engine/services/proxy/placeholder.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/tools/claude_desktop_config.h"

namespace vevodaz::mode::controller {
namespace {

namespace provider_svc = services::provider;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("vevodaz_lib::mode::controller");
  return l;
}

template <typename T>
TextResult<void> text_of(const Result<T>& done) {
  if (!done) return std::unexpected(err(done.error()));
  return {};
}

bool holds_placeholder(const AppState& state, AppType app, const Provider& provider) {
  if (state.proxy) return state.proxy->config_has_proxy_placeholder(app, provider.settings_config);
  return services::proxy::config_has_proxy_placeholder(app, provider.settings_config);
}

TextResult<void> write_claude(const AppState& state, std::string_view label, const LiveNow& snapshot,
                              const Provider* direct, bool attached, const PendingTarget& target) {
  const live::project::ClaudeProjection next =
      direct ? live::project::ClaudeProjection::of(direct->settings_config) : live::project::ClaudeProjection{};
  std::optional<live::JsonPatch> patch;
  if (attached) {
    patch = live::project::claude::direct_patch(snapshot.claude_exclusive_owner(), next);
    provider_svc::claude_official::strip_from_patch(*patch);
  }
  // The official login of the provider written back follows the write, as for a switch.
  std::optional<provider_svc::claude_official::PreviousLogin> previous;
  if (direct) {
    auto switched = provider_svc::claude_official::switch_login(*direct);
    if (!switched) return std::unexpected(err(switched.error()));
    previous = std::move(*switched);
  }
  auto report = provider_svc::claude_direct::run(*state.db, label, std::move(patch), target);
  provider_svc::claude_official::settle(previous, report.has_value());
  return text_of(report);
}

TextResult<void> write_claude_desktop(const AppState& state, std::string_view label, const Provider* current,
                                      bool attached, const PendingTarget& target) {
  std::optional<boost::json::object> profile;
  if (attached) {
    auto direct = claude_desktop_config::direct_target(current);
    if (direct) {
      profile = std::move(*direct);
    } else {
      logger()->warn("写回直连的 Claude Desktop 配置失败，改为官方: {}", err(direct.error()));
    }
  }
  return text_of(claude_desktop_config::run(*state.db, label, attached, profile, target));
}

TextResult<void> write_codex(const AppState& state, std::string_view label, const LiveNow& snapshot,
                             const Provider* direct, bool attached, const PendingTarget& target) {
  if (!attached) return commit_state(state, AppType::Codex, target);
  auto first = write_codex_direct(state, label, snapshot, direct, target);
  if (first) return first;
  logger()->warn("写回直连的 Codex 配置失败，只清空关键字段: {}", first.error());
  return write_codex_direct(state, label, snapshot, nullptr, target);
}

TextResult<void> write_gemini(const AppState& state, std::string_view label, const Provider* direct, bool attached,
                              const PendingTarget& target) {
  std::optional<live::project::GeminiProjection> projection;
  if (attached) {
    projection = live::project::GeminiProjection{};
    if (direct) {
      if (auto built = provider_svc::gemini_direct::projection(*direct)) {
        projection = std::move(*built);
      } else {
        logger()->warn("写回直连的 {} 配置失败，只清空关键字段: {}", "gemini", err(built.error()));
      }
    }
  }
  return text_of(provider_svc::gemini_direct::run_with_edits(*state.db, label, projection, target, nullptr));
}

TextResult<void> write_grok(const AppState& state, std::string_view label, const Provider* direct, bool attached,
                            const PendingTarget& target) {
  std::optional<live::project::GrokProjection> projection;
  if (attached) {
    // The official account's form names no model table: the write only clears the key fields.
    projection = live::project::GrokProjection{};
    if (direct) {
      if (auto built = provider_svc::grok_direct::projection(*direct)) {
        projection = std::move(*built);
      } else {
        logger()->warn("写回直连的 {} 配置失败，只清空关键字段: {}", "grokbuild", err(built.error()));
      }
    }
  }
  return text_of(provider_svc::grok_direct::run_with_edits(*state.db, label, nullptr, projection, target, nullptr));
}

}  // namespace

TextResult<void> write_direct(const AppState& state, AppType app, std::string_view label, const LiveNow& snapshot,
                              const ModeState& record) {
  if (auto routable = require_proxy_app(app); !routable) return routable;
  auto current = direct_provider(state, app);
  if (!current) return std::unexpected(std::move(current).error());
  const PendingTarget target = PendingTarget::mode(record);
  const bool attached = snapshot.attached;
  // A row that carries the proxy takeover instead of a direct configuration is never written back.
  const Provider* direct = *current ? &**current : nullptr;
  if (direct && holds_placeholder(state, app, *direct)) {
    logger()->warn("直连供应商 {} 的行里带着代理占位符，只清空关键字段", direct->id);
    direct = nullptr;
  }
  switch (app) {
    case AppType::Claude:
      return write_claude(state, label, snapshot, direct, attached, target);
    case AppType::ClaudeDesktop:
      return write_claude_desktop(state, label, *current ? &**current : nullptr, attached, target);
    case AppType::Codex:
      return write_codex(state, label, snapshot, direct, attached, target);
    case AppType::Gemini:
      return write_gemini(state, label, direct, attached, target);
    case AppType::GrokBuild:
      return write_grok(state, label, direct, attached, target);
    default:
      return std::unexpected(fmt::format("{} 不支持本地路由", as_str(app)));
  }
}

TextResult<void> exit_locked(const AppState& state, AppType app) {
  const ModeState old = current::mode_state(app);
  if (!old.is_proxy() && !old.attached) {
    logger()->debug("[MODE] {} 已经是直连，不用退出", as_str(app));
    return {};
  }
  std::string_view mode_word = "路由";
  if (auto stack = settled_stack(app); stack && stack->enabled) mode_word = "聚合";
  if (!old.is_proxy()) mode_word = "直连";

  TextResult<void> result;
  auto snapshot = LiveNow::of(state, app, old);
  if (!snapshot) {
    result = std::unexpected(std::move(snapshot).error());
  } else {
    ModeState next;
    next.mode = Mode::Direct;
    next.attached = false;
    next.proxy_route = old.proxy_route;
    result = write_direct(state, app, "exit", *snapshot, next);
  }
  if (result) {
    std::string now = "（无）";
    if (auto after = direct_provider(state, app); after && *after) now = (*after)->id;
    logger()->info("[MODE] {} {}：{} → {}，客户端配置写回直连供应商 {}", as_str(app), "exit", mode_word, "直连", now);
  } else {
    logger()->error("[MODE] {} {} 失败: {}", as_str(app), "exit", error_for_log(result.error()));
  }
  return result;
}

}  // namespace vevodaz::mode::controller
