// The application's fixed configuration: identity, the main window, the content security policy and
// the hosts the build talks to. Everything here is decided when the program is built.
//
//   const AppContext& ctx = app_context();             // built once at start-up
//   response.add_header("Content-Security-Policy", ctx.csp);
//   auto dir = *platform::app_data_dir() / kBundleId;  // where the credential files live
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vevodaz::desktop {

inline constexpr std::string_view kProductName = "vantrel";
inline constexpr std::string_view kVersion = "0.8.1";
inline constexpr std::string_view kPackageDescription = "vantrel desktop client";
inline constexpr std::string_view kExecutableName = "vantrel-desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "vantrel";
inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 760;
inline constexpr int kWindowMinHeight = 560;

// The URL scheme the system hands to us ("vantrel://auth/callback").
inline constexpr std::string_view kDeepLinkScheme = "vantrel";
// The scheme the embedded front end is served from; its origin is "vantrel-app://localhost".
inline constexpr std::string_view kAssetScheme = "vantrel-app";
inline constexpr std::string_view kAssetOrigin = "vantrel-app://localhost";

// Settings of the build.
std::string_view bundle_id();
std::string_view signin_host();
std::string_view console_host();
std::string_view web_host();
// The only program the page may name to open a URL with.
std::string_view configured_opener();

// Only in a build for the window test (VANTREL_WEB_LOOPBACK_FAKES): where the HTTP plugin really
// connects for the allow list's three loopback addresses, from the environment variable
// "VANTREL_TEST_LOOPBACK_PORTS" ("8080=41000,3010=41001,3001=41002"), so that the test's fakes listen
// on ports the system picked. URLs, the allow list and the page keep the fixed ports; only the
// connection goes elsewhere. Entries in curl's CONNECT_TO form; empty in every other build, when
// the variable is unset, and (with a line on standard error) when it is malformed.
std::vector<std::string> loopback_connect_to();
// The variable's reading, apart from the environment: none when malformed (a key that is not one
// of the three ports, a port outside 1..65535, a key given twice, anything else).
std::optional<std::vector<std::string>> parse_loopback_ports(std::string_view text);

// The content security policy sent with every HTML page: the configured directives in their order,
// with `script_hashes` appended to script-src after its configured sources.
std::string content_security_policy(const std::vector<std::string>& script_hashes);

// What start-up obtains once, on its own thread, before the window exists.
struct AppContext {
  std::string csp;
};

AppContext build_app_context();

}  // namespace vevodaz::desktop
