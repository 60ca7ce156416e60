// The records of "live-state.json": what the mode controller has done to each routable tool (its
// mode, route, contract, stack, the tables its last direct write owns and the journal of an
// unfinished multi-file write), as plain values on the JSON record framework.
//
//   LiveState doc;                                   // version 1, no tools
//   AppLiveState& codex = doc.apps["codex"];
//   codex.mode = Mode::Proxy;
//   codex.proxy_route = "p1";
//   codex.pending = Pending{.op = "switch", .files = {...}, .target = PendingTarget::pointer("p1")};
//   std::string text = formats::json::to_pretty_text(doc);
//
// File form: each record is an object with exactly the keys below, own fields first in the order
// declared here, then the keys it kept without knowing them (`extra`, in the order read; only
// LiveState, AppLiveState, Written, StackState and PendingTarget keep them, the other records drop
// unknown keys). Empty or default fields are left out as each field says; "apps" and "keys" come
// out in ascending byte order of their names. Reading is strict: a wrong type, a null where the
// field is not nullable, a mode other than "direct" or "proxy" (case matters), a missing required
// field or a field given twice makes the whole document unreadable. A tool or stack key given twice
// is no error: the later entry wins.
//
// Values are independent: copies are deep and share nothing. Nothing here reads or writes a file
// or takes a lock (state.h does).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/formats/json/record_decl.h"

namespace vevodaz::mode {

// A tool's routing mode. No recorded mode counts as direct everywhere.
enum class Mode { Direct, Proxy };

// The fingerprint of the last proxy-form write of a tool's files (contract.h builds it).
struct Contract {
  std::uint32_t version = 1;
  std::string key;                 // 64 lower-case hex digits
  boost::json::object exclusive;   // entries the proxy form owns alone (Claude Code only)

  friend bool operator==(const Contract&, const Contract&) = default;
};

// The configuration tables the last direct write of a tool created and owns.
struct Written {
  std::vector<std::string> tables;
  boost::json::object extra;

  friend bool operator==(const Written&, const Written&) = default;
};

// The stacked (aggregated) models of a tool: member provider ids in order, and the stack key each
// member's published model ids carry.
struct StackState {
  bool enabled = false;
  std::vector<std::string> members;
  std::map<std::string, std::string> keys;  // stack key -> provider id
  boost::json::object extra;

  // Not enabled, no members, no keys, nothing kept.
  bool is_empty() const { return !enabled && members.empty() && keys.empty() && extra.empty(); }
  // The key mapped to `provider_id` (exact bytes); the smallest such key when there are several.
  std::optional<std::string> key_of(std::string_view provider_id) const;
  // Whether "members" holds exactly `provider_id`.
  bool is_member(std::string_view provider_id) const;

  friend bool operator==(const StackState&, const StackState&) = default;
};

// The four mode fields of one tool as one value; keeps no unknown keys.
struct ModeState {
  std::optional<Mode> mode;
  bool attached = false;                   // the tool's files point at the local proxy now
  std::optional<std::string> proxy_route;  // the provider the proxy routes the tool to
  std::optional<Contract> contract;

  bool is_proxy() const { return mode == Mode::Proxy; }

  friend bool operator==(const ModeState&, const ModeState&) = default;
};

// What a journalled write commits once its files are in place. Nothing set: nothing to commit.
struct PendingTarget {
  std::optional<std::string> pointer;  // the tool's new current provider
  std::optional<ModeState> state;      // the tool's new mode fields
  std::optional<Written> written;      // the tool's new Written record
  std::optional<StackState> stack;     // the tool's new stack (written even when empty)
  boost::json::object extra;

  static PendingTarget mode(ModeState state) {
    PendingTarget t;
    t.state = std::move(state);
    return t;
  }
  static PendingTarget pointer_to(std::string provider_id) {
    PendingTarget t;
    t.pointer = std::move(provider_id);
    return t;
  }
  // No pointer, state, written or stack.
  bool is_noop() const { return !pointer && !state && !written && !stack; }

  friend bool operator==(const PendingTarget&, const PendingTarget&) = default;
};

// One file of a journalled write. Digests are 64 lower-case hex digits of SHA-256.
struct PendingFile {
  std::filesystem::path path;                 // the tool's live file
  std::optional<std::string> pre;             // digest when planned; none: the file did not exist
  std::optional<std::string> planned;         // digest of the new bytes; none: the file is removed
  std::optional<std::filesystem::path> staged;  // temporary file holding the new bytes

  friend bool operator==(const PendingFile&, const PendingFile&) = default;
};

// The journal of one unfinished multi-file write of a tool.
struct Pending {
  std::string op;                 // label of the operation, for log lines
  std::vector<PendingFile> files;
  PendingTarget target;
  bool published = false;         // replacing the targets has begun

  friend bool operator==(const Pending&, const Pending&) = default;
};

// Everything recorded for one tool.
struct AppLiveState {
  std::optional<Mode> mode;
  bool attached = false;
  std::optional<std::string> proxy_route;
  std::optional<Contract> contract;
  std::optional<Written> written;
  std::optional<Pending> pending;
  StackState stack;
  boost::json::object extra;

  // Copies of the four mode fields.
  ModeState mode_state() const { return ModeState{mode, attached, proxy_route, contract}; }
  // Replaces the four mode fields.
  void set_mode_state(ModeState state);
  // Nothing recorded at all, not even a key kept without knowing it.
  bool is_empty() const;

  friend bool operator==(const AppLiveState&, const AppLiveState&) = default;
};

// The whole document. `version` is the number of its form: 1 for a new document; a loaded one
// keeps whatever it had.
struct LiveState {
  std::uint32_t version = 1;
  std::map<std::string, AppLiveState> apps;  // by the tool's text name ("claude", "codex", ...)
  boost::json::object extra;

  // Removes every tool record that is empty.
  void drop_empty_apps();

  friend bool operator==(const LiveState&, const LiveState&) = default;
};

}  // namespace vevodaz::mode

namespace vevodaz::formats::json {

// A path as its text. Reading takes any JSON string; writing copies the path's bytes, so a path
// that is not UTF-8 must be refused before writing (state.h does).
// Defined in live_state_json.cc.
template <>
struct Codec<std::filesystem::path> {
  static std::expected<std::filesystem::path, JsonError> read(const boost::json::value& v);
  static std::expected<std::filesystem::path, JsonError> read_text(TextReader& r);
  static boost::json::value write(const std::filesystem::path& p);
};

template <>
struct EnumInfo<mode::Mode> {
  static constexpr std::array<std::pair<mode::Mode, std::string_view>, 2> variants = {{
      {mode::Mode::Direct, "direct"},
      {mode::Mode::Proxy, "proxy"},
  }};
};

template <>
struct RecordInfo<mode::Contract> {
  using R = mode::Contract;
  static constexpr std::string_view name = "Contract";
  static constexpr auto fields = std::make_tuple(field("version", &R::version), field("key", &R::key),
                                                 field("exclusive", &R::exclusive).defaulted().skip_if_empty());
};

template <>
struct RecordInfo<mode::Written> {
  using R = mode::Written;
  static constexpr std::string_view name = "Written";
  static constexpr auto fields = std::make_tuple(field("tables", &R::tables).defaulted().skip_if_empty());
  static constexpr auto extra = &R::extra;
};

template <>
struct RecordInfo<mode::StackState> {
  using R = mode::StackState;
  static constexpr std::string_view name = "StackState";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &R::enabled).defaulted().skip_if([](bool on) { return !on; }),
      field("members", &R::members).defaulted().skip_if_empty(),
      field("keys", &R::keys).defaulted().skip_if_empty());
  static constexpr auto extra = &R::extra;
};

template <>
struct RecordInfo<mode::ModeState> {
  using R = mode::ModeState;
  static constexpr std::string_view name = "ModeState";
  static constexpr auto fields = std::make_tuple(
      field("mode", &R::mode).skip_if_none(),
      field("attached", &R::attached).defaulted().skip_if([](bool on) { return !on; }),
      field("proxy_route", &R::proxy_route).skip_if_none(),
      field("contract", &R::contract).skip_if_none());
};

template <>
struct RecordInfo<mode::PendingTarget> {
  using R = mode::PendingTarget;
  static constexpr std::string_view name = "PendingTarget";
  static constexpr auto fields = std::make_tuple(
      field("pointer", &R::pointer).skip_if_none(), field("state", &R::state).skip_if_none(),
      field("written", &R::written).skip_if_none(), field("stack", &R::stack).skip_if_none());
  static constexpr auto extra = &R::extra;
};

template <>
struct RecordInfo<mode::PendingFile> {
  using R = mode::PendingFile;
  static constexpr std::string_view name = "PendingFile";
  static constexpr auto fields = std::make_tuple(field("path", &R::path), field("pre", &R::pre),
                                                 field("planned", &R::planned), field("staged", &R::staged));
};

template <>
struct RecordInfo<mode::Pending> {
  using R = mode::Pending;
  static constexpr std::string_view name = "Pending";
  static constexpr auto fields = std::make_tuple(
      field("op", &R::op), field("files", &R::files), field("target", &R::target).defaulted(),
      field("published", &R::published).defaulted().skip_if([](bool on) { return !on; }));
};

template <>
struct RecordInfo<mode::AppLiveState> {
  using R = mode::AppLiveState;
  static constexpr std::string_view name = "AppLiveState";
  static constexpr auto fields = std::make_tuple(
      field("mode", &R::mode).skip_if_none(),
      field("attached", &R::attached).defaulted().skip_if([](bool on) { return !on; }),
      field("proxy_route", &R::proxy_route).skip_if_none(), field("contract", &R::contract).skip_if_none(),
      field("written", &R::written).skip_if_none(), field("pending", &R::pending).skip_if_none(),
      field("stack", &R::stack).defaulted().skip_if([](const mode::StackState& s) { return s.is_empty(); }));
  static constexpr auto extra = &R::extra;
};

template <>
struct RecordInfo<mode::LiveState> {
  using R = mode::LiveState;
  static constexpr std::string_view name = "LiveState";
  static constexpr auto fields = std::make_tuple(
      field("version", &R::version).defaulted_with([] { return std::uint32_t{1}; }),
      field("apps", &R::apps).defaulted());
  static constexpr auto extra = &R::extra;
};

// Compiled once, in live_state_json.cc.
extern template struct Codec<mode::Mode>;
extern template struct Codec<mode::Contract>;
extern template struct Codec<mode::Written>;
extern template struct Codec<mode::StackState>;
extern template struct Codec<mode::ModeState>;
extern template struct Codec<mode::PendingTarget>;
extern template struct Codec<mode::PendingFile>;
extern template struct Codec<mode::Pending>;
extern template struct Codec<mode::AppLiveState>;
extern template struct Codec<mode::LiveState>;

}  // namespace vevodaz::formats::json
