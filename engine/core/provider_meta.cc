#include "engine/core/provider_meta.h"

#include "engine/formats/json/record.h"

namespace vevodaz {

namespace fj = formats::json;

static_assert(fj::record_detail::field_count<ProviderMeta>() == 32);

std::optional<std::string> ProviderMeta::managed_account_id_for(std::string_view kind) const {
  if (auth_binding && auth_binding->source == AuthBindingSource::ManagedAccount && auth_binding->auth_provider &&
      *auth_binding->auth_provider == kind) {
    return auth_binding->account_id;
  }
  if (kind == "github_copilot" && github_account_id) return github_account_id;
  return std::nullopt;
}

std::string ProviderMeta::to_json_text() const { return fj::to_compact_text(*this); }

boost::json::value ProviderMeta::to_json_value() const { return fj::to_value(*this); }

std::expected<ProviderMeta, fj::JsonError> ProviderMeta::from_json_text(std::string_view text) {
  return fj::read_text<ProviderMeta>(text);
}

std::expected<ProviderMeta, fj::JsonError> ProviderMeta::from_json_value(const boost::json::value& value) {
  return fj::read_value<ProviderMeta>(value);
}

}  // namespace vevodaz
