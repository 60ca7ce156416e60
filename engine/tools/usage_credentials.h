// The tool modules' readers of usage credentials, registered with the provider record.
//
//   tools::install_usage_credential_readers();   // once, when the tool layer is set up
//   auto [url, key] = provider.resolve_usage_credentials(AppType::Pi, codex_config::usage_credentials);
//
// The provider record sits below the tool modules, so the modules that own a tool's settings
// layout hand it their readers here (provider::register_usage_credential_reader). Until this runs,
// those tool kinds resolve to empty texts. Modules::standard() runs it, so every engine state on
// the standard table has the readers.
#pragma once

namespace vevodaz::tools {

// Registers each built module's reader (one line per tool). Idempotent; safe from any thread.
void install_usage_credential_readers();

}  // namespace vevodaz::tools
