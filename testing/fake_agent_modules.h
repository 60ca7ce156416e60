// Fake OpenCode, OpenClaw and Hermes modules for tests of what sits above them: each keeps its
// tool's state as JSON in memory, logs every call, and fails the calls a test asks to fail.
//
//   auto opencode = std::make_shared<testing::FakeOpenCode>();
//   opencode->default_model = "vantrel/gpt-5";
//   opencode->fail_set_default = true;             // set_default_model answers an error
//   modules.opencode = opencode;                    // a tools::Modules table the state uses
//
// The module interfaces are const, so the fakes' state is `mutable`. Header-only: the test
// programs that include it link the engine already.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "engine/core/error.h"
#include "engine/tools/modules.h"

namespace vevodaz::testing {

// "name" or "name:argument" for every call, in order.
struct FakeCalls {
  // The log owns its strings, so an entry stays valid after the caller's string_view is gone.
  std::vector<std::string> calls;
  void add(std::string_view name, std::string_view argument = {}) {
    // An empty argument counts as none: add("set_provider", "a") logs "set_provider:a", but
    // add("set_provider", "") logs just "set_provider".
    calls.push_back(argument.empty() ? std::string(name) : std::string(name) + ":" + std::string(argument));
  }
};

inline AppError fake_failure(std::string_view what) { return AppError::message(std::string(what)); }

// Methods that log do so before they look at their fail flag, so a call made to fail still shows
// in the log while the state stays as it was. A successful set_default_model is what the next
// get_default_model answers, unless read_default is set.
class FakeOpenCode final : public tools::OpenCodeModule {
 public:
  mutable boost::json::object providers;
  mutable std::optional<std::string> default_model;
  // When set, answers get_default_model in place of `default_model` (for example by reading the
  // real file).
  std::function<Result<std::optional<std::string>>()> read_default;
  // Checked before read_default, so this failure wins even when that hook is set.
  bool fail_get_default = false;
  bool fail_set_default = false;
  // Fails get_providers only; adding and removing providers still succeed.
  bool fail_providers = false;
  mutable FakeCalls log;

  // Answers an error and logs nothing, so code that reaches for the config path gets a failure and
  // not the location of a real file.
  Result<std::filesystem::path> get_opencode_config_path() const override {
    return std::unexpected(fake_failure("unused"));
  }
  Result<boost::json::value> read_opencode_config_from_path(const std::filesystem::path&) const override {
    return std::unexpected(fake_failure("unused"));
  }
  Result<tools::ProviderMap> get_providers() const override {
    log.add("get_providers");
    if (fail_providers) return std::unexpected(fake_failure("opencode providers unreadable"));
    return providers;
  }
  // Passes the settings through unchanged and ignores the id and the format, so a caller that
  // stores this fragment ends up with exactly the settings it started from.
  Result<Fragment> provider_fragment(std::string_view, const boost::json::value& settings,
                                     std::optional<OpenCodeConfigFormat>) const override {
    return Fragment{settings, false};
  }
  // Accepts any settings, so no test can get a validation error from this fake.
  Result<void> validate_native_provider(std::string_view, const boost::json::value&) const override { return {}; }
  // Logged as "set_provider", not under the method's own name, and the bool leaves no trace. An
  // existing entry with the same id is replaced whole, not merged.
  Result<void> set_provider_with_format(std::string_view id, const boost::json::value& fragment, bool) const override {
    log.add("set_provider", id);
    providers[id] = fragment;
    return {};
  }
  Result<void> remove_provider(std::string_view id) const override {
    log.add("remove_provider", id);
    // Erasing an id that isn't there does nothing, so removing twice succeeds both times and logs
    // two entries.
    providers.erase(id);
    return {};
  }
  Result<std::optional<std::string>> get_default_model() const override {
    log.add("get_default_model");
    if (fail_get_default) return std::unexpected(fake_failure("opencode config unreadable"));
    // An empty std::function tests false. Once the hook is set, values stored by set_default_model
    // no longer reach the reader, though default_model still changes.
    if (read_default) return read_default();
    return default_model;
  }
  Result<void> set_default_model(std::string_view model) const override {
    log.add("set_default_model", model);
    // Returns before the assignment, so default_model keeps its earlier value, as after a write
    // that failed.
    if (fail_set_default) return std::unexpected(fake_failure("opencode config unwritable"));
    default_model = std::string(model);
    return {};
  }
};

// Follows the same pattern of logging first, then failing, then touching the state. Reading and
// writing the agents' defaults have separate flags, so a test can let the read succeed and fail
// only the write after it.
class FakeOpenClaw final : public tools::OpenClawModule {
 public:
  mutable boost::json::object providers;
  // Empty means there are no defaults at all, which is distinct from a stored JSON null.
  mutable std::optional<boost::json::value> defaults;
  bool fail_get_defaults = false;
  bool fail_set_defaults = false;
  bool fail_providers = false;
  mutable FakeCalls log;

  Result<boost::json::value> read_openclaw_config() const override { return std::unexpected(fake_failure("unused")); }
  Result<tools::ProviderMap> get_providers() const override {
    log.add("get_providers");
    if (fail_providers) return std::unexpected(fake_failure("openclaw providers unreadable"));
    return providers;
  }
  // No settings are ever reported as wrong, so the typed path is never turned down here.
  std::optional<std::string> typed_provider_error(const boost::json::value&) const override { return std::nullopt; }
  Result<void> set_typed_provider(std::string_view id, const boost::json::value& s) const override {
    // Delegating logs one "set_provider:id" entry, so the log can't tell a typed write from a
    // plain one.
    return set_provider(id, s);
  }
  Result<void> set_provider(std::string_view id, const boost::json::value& settings) const override {
    log.add("set_provider", id);
    providers[id] = settings;
    return {};
  }
  Result<void> remove_provider(std::string_view id) const override {
    log.add("remove_provider", id);
    providers.erase(id);
    return {};
  }
  Result<std::optional<boost::json::value>> get_agents_defaults() const override {
    log.add("get_agents_defaults");
    if (fail_get_defaults) return std::unexpected(fake_failure("Failed to parse agents.defaults: bad"));
    return defaults;
  }
  Result<void> set_agents_defaults(const boost::json::value& value) const override {
    // The log holds only the name; to check what was written, read `defaults`.
    log.add("set_agents_defaults");
    if (fail_set_defaults) return std::unexpected(fake_failure("openclaw.json unwritable"));
    defaults = value;
    return {};
  }
};

// Keeps providers and the model config apart: no provider call changes `model`, and
// set_model_config leaves `providers` alone.
class FakeHermesConfig final : public tools::HermesModule {
 public:
  mutable boost::json::object providers;
  // Empty until a test or set_model_config fills it, and get_model_config then answers an empty
  // optional, not an error.
  mutable std::optional<boost::json::object> model;
  bool fail_get_model = false;
  bool fail_set_model = false;
  bool fail_providers = false;
  mutable FakeCalls log;

  Result<boost::json::value> read_hermes_config_as_json() const override {
    return std::unexpected(fake_failure("unused"));
  }
  Result<tools::ProviderMap> get_providers() const override {
    log.add("get_providers");
    if (fail_providers) return std::unexpected(fake_failure("hermes providers unreadable"));
    return providers;
  }
  Result<void> set_provider(std::string_view name, const boost::json::value& settings) const override {
    log.add("set_provider", name);
    providers[name] = settings;
    return {};
  }
  Result<void> remove_provider(std::string_view name) const override {
    log.add("remove_provider", name);
    providers.erase(name);
    return {};
  }
  Result<void> apply_switch_defaults(std::string_view name, const boost::json::value&) const override {
    // Only the log shows this call: switching to "a" adds "apply_switch_defaults:a" and leaves
    // `model` unchanged, so a test that needs new defaults must set them itself.
    log.add("apply_switch_defaults", name);
    return {};
  }
  Result<std::optional<boost::json::object>> get_model_config() const override {
    log.add("get_model_config");
    if (fail_get_model) return std::unexpected(fake_failure("Failed to parse Hermes model config: bad"));
    return model;
  }
  Result<void> set_model_config(const boost::json::object& value) const override {
    log.add("set_model_config");
    if (fail_set_model) return std::unexpected(fake_failure("config.yaml unwritable"));
    // Replaces the whole object, so keys missing from the new value are gone.
    model = value;
    return {};
  }
};

}  // namespace vevodaz::testing
