// The JSON reading and writing code of the records in live_state.h (and of its path codec),
// compiled here once.
#include "engine/formats/json/record_impl.h"
#include "engine/mode/live_state.h"

namespace vevodaz::formats::json {

std::expected<std::filesystem::path, JsonError> Codec<std::filesystem::path>::read(const boost::json::value& v) {
  auto s = Codec<std::string>::read(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::filesystem::path(std::move(*s));
}

std::expected<std::filesystem::path, JsonError> Codec<std::filesystem::path>::read_text(TextReader& r) {
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  return std::filesystem::path(std::move(*s));
}

boost::json::value Codec<std::filesystem::path>::write(const std::filesystem::path& p) {
  return boost::json::string(p.native());
}

template struct Codec<mode::Mode>;
template struct Codec<mode::Contract>;
template struct Codec<mode::Written>;
template struct Codec<mode::StackState>;
template struct Codec<mode::ModeState>;
template struct Codec<mode::PendingTarget>;
template struct Codec<mode::PendingFile>;
template struct Codec<mode::Pending>;
template struct Codec<mode::AppLiveState>;
template struct Codec<mode::LiveState>;

}  // namespace vevodaz::formats::json
