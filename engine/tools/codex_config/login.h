// Codex's login file (auth.json): the questions the engine asks of it and the one form of it the
// engine builds, for a ChatGPT account held by the engine's sign-in manager (a managed account).
//
//   if (codex_config::codex_auth_has_login_material(auth)) { /* a login the user made in Codex */ }
//   auto who = codex_config::extract_codex_auth_user_identity(auth);        // "sub:<subject>" or none
//   auto id = codex_config::extract_codex_managed_oauth_account_id(auth);   // managed shape only
//   auto key = codex_config::extract_codex_api_key(&auth, config_text);     // the setting's key
//
// Codex owns the file's format; these functions only read an already parsed value (or, for the
// bearer token, config.toml's text). They do no I/O, never fail (a value that is not a JSON object
// gives false or none), allocate only their results and may be called from any thread.
//
// "Has content", the one emptiness test used here: null never; booleans and numbers always (false
// and 0 too); a string when its text, trimmed of white space, is not empty; an array with an
// element; an object with a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

namespace vevodaz::codex_config {

// The "has content" test above.
bool json_has_content(const boost::json::value& value);

// The file holds some sign-in: any top-level entry with content, except that "auth_mode" never
// counts and "OPENAI_API_KEY" counts only as a string with content.
bool codex_auth_has_login_material(const boost::json::value& auth);
// The file holds the sign-in its "auth_mode" announces ("apikey": a key; "chatgpt" or
// "chatgptAuthTokens": a token; "agentIdentity", "personalAccessToken": that entry). Without a
// mode: a personal access token decides alone; any Amazon Bedrock entry gives false; then the API
// key when the key is present, else a token in "tokens".
bool codex_auth_has_openai_account_material(const boost::json::value& auth);
// The file holds a credential other than an API key: a personal access token, an agent identity,
// a Bedrock API key, or an id_token, access_token or refresh_token in "tokens".
bool codex_auth_has_credential_login_material(const boost::json::value& auth);

// The "sub" claim of a JWT, trimmed; the token is read, never verified. None unless the text has
// exactly three "."-separated parts whose first two are unpadded base64url JSON objects, the
// header with an "alg" and the payload with a "sub", both strings with content.
std::optional<std::string> extract_codex_id_token_subject(std::string_view id_token);
// The file's stable user identity: "sub:" followed by the subject of "/tokens/id_token". Two
// login files belong to the same person exactly when their identities are equal.
std::optional<std::string> extract_codex_auth_user_identity(const boost::json::value& auth);

// The managed-shape test: the trimmed ChatGPT account id ("/tokens/account_id") of a file the
// engine wrote for a managed account, none for any other file. The shape: top-level keys only
// among "tokens", "auth_mode", "last_refresh", "OPENAI_API_KEY"; "auth_mode" exactly "chatgpt";
// "OPENAI_API_KEY" absent, null or exactly the proxy's placeholder key; "tokens" an object with
// keys only among "id_token", "account_id", "access_token", "refresh_token", whose "account_id"
// and "access_token" are strings with content.
std::optional<std::string> extract_codex_managed_oauth_account_id(const boost::json::value& auth);
// The file value for a managed account, in this key order: "auth_mode" "chatgpt",
// "OPENAI_API_KEY" null, "tokens" {"id_token" (only when given), "access_token", "refresh_token",
// "account_id"}, "last_refresh". Texts are kept exactly as passed. It passes the managed-shape test
// whenever the account id and the access token have content.
boost::json::value codex_managed_oauth_auth_value(std::string_view chatgpt_account_id, std::string_view access_token,
                                                  std::optional<std::string_view> id_token,
                                                  std::string_view refresh_token, std::string_view last_refresh);

// The bearer token Codex sends to its provider, from config.toml's text: the active provider's
// "experimental_bearer_token" in model_providers (used even when blank), else the top-level one;
// Codex's built-in providers ("openai", "ollama", "lmstudio", "amazon-bedrock",
// "amazon-bedrock-runtime") use only the top-level key. Returned trimmed, none when blank. A text
// that does not mention "experimental_bearer_token" is never parsed (the proxy's request path
// calls this for every request of a Codex provider).
std::optional<std::string> extract_codex_experimental_bearer_token(std::string_view config_text);
// The key a Codex setting authenticates with: the auth object's "OPENAI_API_KEY" when it is a
// string that is not blank (returned trimmed); else, when a config.toml text is given, its bearer
// token; else none. `auth` may be null.
std::optional<std::string> extract_codex_api_key(const boost::json::value* auth,
                                                 std::optional<std::string_view> config_text);

// The base URL (as written, possibly empty) and key serving a Codex provider's usage queries, from
// its settings object {"auth": ..., "config": <config.toml text>}. With a "config" member the
// URL is the active provider's base URL and the key as extract_codex_api_key gives it (a "config"
// that is not a string counts as no text); without one the URL is empty and the key is the
// trimmed "auth"."OPENAI_API_KEY" string. Missing pieces are empty. This is what
// Provider::resolve_usage_credentials is handed for Codex.
std::pair<std::string, std::string> usage_credentials(const boost::json::value& settings);

}  // namespace vevodaz::codex_config
