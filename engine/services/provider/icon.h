// services::provider::icon: which uploaded provider icons the engine accepts.
//
//   if (icon.starts_with("data:") && !icon::is_valid_custom_icon(icon)) return invalid();
//
// A custom icon is stored inline in the provider row as "data:image/png;base64," followed by the
// strict standard Base64 (canonical "=" padding, no white space, zero spare bits) of a PNG of 1 to
// 256 pixels each way, the whole text at most 65536 bytes. The PNG is decoded completely, with the
// decoder's own allocations capped at 1 MiB, so a damaged or oversized image is refused here rather
// than by the front end that shows it. Icon names ("githubcopilot") are not checked here.
#pragma once

#include <string_view>

namespace vevodaz::services::provider::icon {

// True only for an acceptable custom icon. No side effects, no error: every failure is false.
bool is_valid_custom_icon(std::string_view icon);

}  // namespace vevodaz::services::provider::icon
