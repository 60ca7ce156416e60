// LocalMigrations: the markers of one-time local migrations kept in settings.json under
// "localMigrations". A present marker means the step ran once on this installation.
//
//   auto& m = settings.local_migrations.emplace();   // every marker none
//   m.codex_quota_protection_default_on_v1 = true;
//
// The engine sets only "codexQuotaProtectionDefaultOnV1" itself (when loading settings); the four
// history and template markers are written by steps outside the engine and are carried: read,
// kept and written back exactly (texts untrimmed, lists in their order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/formats/json/record_decl.h"

namespace vevodaz::settings {

// completed_at is the one field whose entry in the JSON table below is not marked defaulted.
struct CodexProviderTemplateMigration {
  std::string completed_at;
  std::vector<std::string> migrated_provider_ids;
};

// The marker records a single target id and two counts, with an optional directory; contrast the
// third-party marker, which also lists its source ids.
struct CodexOfficialHistoryUnifyMigration {
  std::string completed_at;
  std::string target_provider_id;
  // Both counts start at zero, and their table entries are defaulted but not skipped, so a run
  // that migrated nothing still writes its zeros.
  std::uint64_t migrated_jsonl_files = 0;
  std::uint64_t migrated_state_rows = 0;
  // None and an empty text stay distinct: none leaves the key out of the JSON, while an empty text
  // is a present value and is written.
  std::optional<std::string> codex_config_dir;
};

// Same fields, rules and JSON form as the unification marker.
struct CodexLegacyOfficialHistoryBucketMigration {
  std::string completed_at;
  std::string target_provider_id;
  std::uint64_t migrated_jsonl_files = 0;
  std::uint64_t migrated_state_rows = 0;
  std::optional<std::string> codex_config_dir;
};

// Many source ids are recorded against one target id. Unlike the two official-history markers,
// this one has no directory field.
struct CodexThirdPartyHistoryProviderBucketMigration {
  std::string completed_at;
  std::string target_provider_id;
  std::vector<std::string> source_provider_ids;
  std::uint64_t migrated_jsonl_files = 0;
  std::uint64_t migrated_state_rows = 0;
  // A plain bool, so an absent key and an explicit false read alike; use an optional if the two
  // ever have to be told apart.
  bool scanned_history_files = false;
};

// Each marker is an optional of its own, so one step can be recorded while the others are still
// absent. A default-constructed value therefore claims that no step has run.
struct LocalMigrations {
  std::optional<CodexThirdPartyHistoryProviderBucketMigration> codex_third_party_history_provider_bucket_v1;
  std::optional<CodexProviderTemplateMigration> codex_provider_template_v1;
  std::optional<CodexOfficialHistoryUnifyMigration> codex_official_history_unify_v1;
  std::optional<CodexLegacyOfficialHistoryBucketMigration> codex_legacy_official_history_bucket_v1;
  // True once quota protection was switched on for existing settings; false: never do it.
  std::optional<bool> codex_quota_protection_default_on_v1;
};

}  // namespace vevodaz::settings

namespace vevodaz::formats::json {

// The specialisation gives the JSON layer a compile-time table that pairs each key with a member
// pointer. The keys are the names on disk: renaming one cuts off values already written, whereas
// renaming the C++ member only needs the pointer changed.
template <>
struct RecordInfo<settings::CodexProviderTemplateMigration> {
  using T = settings::CodexProviderTemplateMigration;
  static constexpr std::string_view name = "CodexProviderTemplateMigration";
  // defaulted and skip_if_empty belong together: a marker with no ids is written with completedAt
  // alone, and the missing key then reads back as an empty list. Dropping defaulted would break
  // that round trip.
  static constexpr auto fields = std::make_tuple(
      field("completedAt", &T::completed_at),
      field("migratedProviderIds", &T::migrated_provider_ids).defaulted().skip_if_empty());
};

template <>
struct RecordInfo<settings::CodexOfficialHistoryUnifyMigration> {
  using T = settings::CodexOfficialHistoryUnifyMigration;
  static constexpr std::string_view name = "CodexOfficialHistoryUnifyMigration";
  // The three optional parts behave differently on writing. With no files, no rows and no
  // directory, the object still carries migratedJsonlFiles and migratedStateRows as 0, but has no
  // codexConfigDir key.
  static constexpr auto fields = std::make_tuple(
      field("completedAt", &T::completed_at),
      field("targetProviderId", &T::target_provider_id),
      field("migratedJsonlFiles", &T::migrated_jsonl_files).defaulted(),
      field("migratedStateRows", &T::migrated_state_rows).defaulted(),
      field("codexConfigDir", &T::codex_config_dir).defaulted().skip_if_none());
};

// The struct is a distinct type, so it needs its own table even though the keys and rules equal
// those of the unification marker. A change to one table has to be made in the other for the two
// forms to stay the same.
template <>
struct RecordInfo<settings::CodexLegacyOfficialHistoryBucketMigration> {
  using T = settings::CodexLegacyOfficialHistoryBucketMigration;
  static constexpr std::string_view name = "CodexLegacyOfficialHistoryBucketMigration";
  static constexpr auto fields = std::make_tuple(
      field("completedAt", &T::completed_at),
      field("targetProviderId", &T::target_provider_id),
      field("migratedJsonlFiles", &T::migrated_jsonl_files).defaulted(),
      field("migratedStateRows", &T::migrated_state_rows).defaulted(),
      field("codexConfigDir", &T::codex_config_dir).defaulted().skip_if_none());
};

template <>
struct RecordInfo<settings::CodexThirdPartyHistoryProviderBucketMigration> {
  using T = settings::CodexThirdPartyHistoryProviderBucketMigration;
  static constexpr std::string_view name = "CodexThirdPartyHistoryProviderBucketMigration";
  // An empty source list is left out of the JSON, while a false scannedHistoryFiles is written
  // out.
  static constexpr auto fields = std::make_tuple(
      field("completedAt", &T::completed_at),
      field("targetProviderId", &T::target_provider_id),
      field("sourceProviderIds", &T::source_provider_ids).defaulted().skip_if_empty(),
      field("migratedJsonlFiles", &T::migrated_jsonl_files).defaulted(),
      field("migratedStateRows", &T::migrated_state_rows).defaulted(),
      field("scannedHistoryFiles", &T::scanned_history_files).defaulted());
};

template <>
struct RecordInfo<settings::LocalMigrations> {
  using T = settings::LocalMigrations;
  static constexpr std::string_view name = "LocalMigrations";
  // Every entry is both defaulted and skipped when none, so an absent marker produces no key at
  // all and reads back as absent. For the quota marker, only none is skipped: a stored false is
  // written and survives a save, which matters because loading treats a missing marker as a step
  // still to be done.
  static constexpr auto fields = std::make_tuple(
      field("codexThirdPartyHistoryProviderBucketV1", &T::codex_third_party_history_provider_bucket_v1).defaulted().skip_if_none(),
      field("codexProviderTemplateV1", &T::codex_provider_template_v1).defaulted().skip_if_none(),
      field("codexOfficialHistoryUnifyV1", &T::codex_official_history_unify_v1).defaulted().skip_if_none(),
      field("codexLegacyOfficialHistoryBucketV1", &T::codex_legacy_official_history_bucket_v1).defaulted().skip_if_none(),
      field("codexQuotaProtectionDefaultOnV1", &T::codex_quota_protection_default_on_v1).defaulted().skip_if_none());
};

// Compiled once, in local_migrations_json.cc.
extern template struct Codec<settings::CodexProviderTemplateMigration>;
// Each declaration in this list needs its explicit instantiation in that source file. A record
// added only here compiles, but fails to link as soon as its codec is used.
extern template struct Codec<settings::CodexOfficialHistoryUnifyMigration>;
extern template struct Codec<settings::CodexLegacyOfficialHistoryBucketMigration>;
extern template struct Codec<settings::CodexThirdPartyHistoryProviderBucketMigration>;
extern template struct Codec<settings::LocalMigrations>;

}  // namespace vevodaz::formats::json
