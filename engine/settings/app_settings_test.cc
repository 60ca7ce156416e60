/*
 * Pins down how the settings record is read, normalised, validated and written. Most reading tests
 * go through `read_both`, which feeds one text to the text reader and the value reader and
 * compares the outcomes; tests where the two differ call the readers directly. Records are
 * compared through their written text, and the larger outputs against golden files, so a change to
 * a field, its default or its position in the table shows up here.
 */
#include "engine/settings/app_settings.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/record.h"
#include "engine/formats/json/writer.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::settings {
namespace {

namespace json = formats::json;

// A failed write is recorded as a test failure and yields "", so the calling test continues. Two
// failed writes would compare equal, but the expectation above the return has already failed by
// then.
std::string written(const AppSettings& record) {
  auto text = settings_file_text(record);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Reads `text` both ways (strict text reader and value reader) and checks they agree.
std::expected<AppSettings, std::string> read_both(std::string_view text) {
  auto strict = json::read_text<AppSettings>(text);
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  auto from_value = json::read_value<AppSettings>(*parsed);
  // Only success or failure has to agree. The wording of the two errors may differ, and the caller
  // receives the value reader's.
  EXPECT_EQ(strict.has_value(), from_value.has_value()) << text;
  if (!from_value) return std::unexpected(from_value.error().to_string());
  if (strict) {
    // Comparing the written text covers the declared fields in one step, including nested records.
    EXPECT_EQ(written(*strict), written(*from_value)) << text;
  }
  // The readers' error type is not a string, so the record is moved into a new `expected` rather
  // than returning `from_value` itself.
  return std::move(*from_value);
}

TEST(AppSettingsRecord, EmptyObjectIsTheAllAbsentRecordAndWritesTwentyFiveKeys) {
  auto record = read_both("{}");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(written(*record), written(AppSettings{}));
  // These five are the flags that default to true. Each default is stated twice, in the member
  // initialiser and in the field table, and the comparison with `AppSettings{}` fails if the two
  // drift apart.
  EXPECT_TRUE(record->show_in_tray && record->minimize_to_tray_on_close && record->session_auto_sync_enabled &&
              record->show_provider_search && record->codex_stack_classic_tools);
  EXPECT_FALSE(record->use_app_window_controls || record->native_tray_menu || record->enable_local_proxy);
  EXPECT_EQ(record->skill_sync_method, SyncMethod::Auto);
  EXPECT_EQ(record->skill_storage_location, SkillStorageLocation::Vevodaz);
  EXPECT_FALSE(record->local_migrations.has_value());

  auto text = written(*record);
  auto value = json::parse(text);
  ASSERT_TRUE(value.has_value());
  // 22 plain flags, the quota protection record and the two skill enums make 25. The other 47
  // fields are optional and left out while none, so adding a field that is not optional changes
  // this number.
  EXPECT_EQ(value->as_object().size(), 25u);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_GOLDEN_TEXT(text, "testdata/defaults.json");
}

// Every key set, in a scrambled order, with unknown and misspelt keys: written back in table order
// with the unknown keys gone, carried values (webdavBackup) untouched.
TEST(AppSettingsRecord, EveryKeyIsWrittenInFileOrder) {
  auto input = ::vevodaz::testing::read_file("testdata/all_keys_scrambled.json");
  ASSERT_TRUE(input.has_value());
  auto record = read_both(*input);
  ASSERT_TRUE(record.has_value()) << record.error();
  // The 25 fields that are always written plus the 47 optional ones give 72. An optional field
  // added to the table needs a value in the input file too, or it stays out of this count.
  EXPECT_EQ(json::parse(written(*record))->as_object().size(), 72u);
  EXPECT_GOLDEN_TEXT(written(*record), "testdata/all_keys_written.json");
}

// One input and the exact message expected from the value reader.
struct KeyCase {
  std::string json;
  std::string error;  // empty: reads
};

TEST(AppSettingsRecord, KeyKindsAcceptAndRejectExactly) {
  // Several accepted rows show what reading leaves alone. "ShowInTray" with 7 passes because keys
  // match by letter case, which makes it an unknown key whose value is ignored. An empty language
  // and a threshold of 0 pass because reading neither normalises nor validates. Null is accepted
  // for optional fields but refused for plain ones. The number rows sit on the edges of the type:
  // 4294967295 is the largest u32, one more fails, and 10.0 fails although it is a whole number.
  const KeyCase cases[] = {
      {R"({"showInTray": "yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"showInTray": null})", "invalid type: null, expected a boolean"},
      {R"({"showInTray": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"ShowInTray": 7})", ""},
      {R"({"proxyConfirmed": null})", ""},
      {R"({"backupRetainCount": 0})", ""},
      {R"({"backupRetainCount": 4294967295})", ""},
      {R"({"backupRetainCount": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"backupRetainCount": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"backupRetainCount": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"backupRetainCount": 10.0})", "invalid type: floating point `10.0`, expected u32"},
      {R"({"backupRetainCount": "10"})", R"(invalid type: string "10", expected u32)"},
      {R"({"language": ""})", ""},
      {R"({"appOrder": []})", ""},
      {R"({"appOrder": ["codex", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"skillSyncMethod": "copy"})", ""},
      {R"({"skillSyncMethod": {"symlink": null}})", ""},
      {R"({"skillSyncMethod": "Copy"})", "unknown variant `Copy`, expected one of `auto`, `symlink`, `copy`"},
      {R"({"skillSyncMethod": null})", "invalid type: null, expected string or map"},
      {R"({"skillStorageLocation": "Unified"})", "unknown variant `Unified`, expected `vevodaz` or `unified`"},
      {R"({"codexQuotaProtection": null})", "invalid type: null, expected struct CodexQuotaProtection"},
      {R"({"codexQuotaProtection": {"fiveHourThreshold": 0}})", ""},
      {R"({"codexQuotaProtection": {"weeklyThreshold": 256}})", "invalid value: integer `256`, expected u8"},
      {R"({"codexQuotaProtection": [true, 1, 2, 3]})", "invalid length 4, expected fewer elements in array"},
      {R"({"visibleApps": {"codex": null}})", "invalid type: null, expected a boolean"},
      {R"({"usageDisplay": {"exchangeRates": null}})", "invalid type: null, expected a map"},
      {R"({"usageDisplay": {"exchangeRates": {"EUR": "1"}}})", R"(invalid type: string "1", expected f64)"},
      {R"({"usageDisplay": {"currency": null}})", ""},
      {R"({"webdavSync": {"status": null}})", "invalid type: null, expected struct WebDavSyncStatus"},
      {R"({"s3Sync": {"status": {"lastSyncAt": 1.5}}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"webdavSync": {"baseUrl": null}})", "invalid type: null, expected a string"},
      {R"({"localMigrations": {"codexProviderTemplateV1": {}}})", "missing field `completedAt`"},
      {R"({"localMigrations": {"codexProviderTemplateV1": null}})", ""},
      {R"({"localMigrations": {"codexProviderTemplateV1": []}})",
       "invalid length 0, expected struct CodexProviderTemplateMigration with 2 elements"},
      {R"({"localMigrations": {"codexOfficialHistoryUnifyV1": {"completedAt": "t"}}})",
       "missing field `targetProviderId`"},
      {R"({"localMigrations": {"codexOfficialHistoryUnifyV1": {"completedAt": "t", "targetProviderId": "p",
           "migratedStateRows": -1}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"webdavBackup": [1, "x", {"z": 1, "a": 2}]})", ""},
      {R"([true, false])", ""},
      {"[]", ""},
      {"7", "invalid type: integer `7`, expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    // Names the input in the output of a failure, since all rows share the same assertions.
    SCOPED_TRACE(c.json);
    auto got = read_both(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      // Asserted rather than expected because `error()` may only be read when there is no value. A
      // failure here ends the whole test, so later rows are not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(AppSettingsRecord, PositionalFormReadsTheTableOrder) {
  // Elements fill the fields from the front of the table and the rest take their defaults, which
  // is why the session flag below is still true. Inserting a field anywhere but at the end of the
  // table changes what such arrays mean.
  auto short_array = read_both("[false, false]");
  ASSERT_TRUE(short_array.has_value());
  EXPECT_FALSE(short_array->show_in_tray);
  EXPECT_FALSE(short_array->minimize_to_tray_on_close);
  EXPECT_TRUE(short_array->session_auto_sync_enabled);

  // The 72 values of a full file, as an array, read as the same record; one more is too many.
  auto golden = ::vevodaz::testing::read_file("testdata/all_keys_written.json");
  ASSERT_TRUE(golden.has_value());
  auto full = json::parse(*golden);
  ASSERT_TRUE(full.has_value());
  boost::json::array values;
  // Boost.JSON objects iterate in insertion order, so the values arrive in the file's key order,
  // which is the table order. Value number n therefore lands in field number n.
  for (const auto& member : full->as_object()) values.push_back(member.value());
  ASSERT_EQ(values.size(), 72u);
  auto positional = read_both(*json::write_compact(values));
  ASSERT_TRUE(positional.has_value()) << positional.error();
  // The golden is parsed and printed again, so both sides pass through the same writer.
  EXPECT_EQ(written(*positional), *json::write_pretty(*full));

  // With 73 values both readers fail, but in different words: the value reader knows the full
  // length in advance, while the text reader takes 72 elements and then meets one it did not
  // expect. That is why each message is checked on its own.
  values.push_back(true);
  auto too_long = json::read_value<AppSettings>(values);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "invalid length 73, expected fewer elements in array");
  auto too_long_text = json::read_text<AppSettings>(*json::write_compact(values));
  ASSERT_FALSE(too_long_text.has_value());
  EXPECT_EQ(too_long_text.error().message, "trailing characters");
}

TEST(AppSettingsRecord, DuplicateKeysFailOnlyTheTextReader) {
  const std::string text = R"({"showInTray": false, "showInTray": true})";
  auto strict = json::read_text<AppSettings>(text);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, "duplicate field `showInTray`");
  // Parsing collapses the repeated key before the record reader sees it, and the last value wins,
  // so true replaces false. `read_both` cannot be used here because it requires both readers to
  // agree.
  auto from_value = json::read_value<AppSettings>(*json::parse(text));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_TRUE(from_value->show_in_tray);

  // Null leaves the field none, so this shows that a repeat is noticed because the key was already
  // seen, not because the field already holds a value.
  auto null_first = json::read_text<AppSettings>(R"({"proxyConfirmed": null, "proxyConfirmed": true})");
  ASSERT_FALSE(null_first.has_value());
  EXPECT_EQ(null_first.error().message, "duplicate field `proxyConfirmed`");
}

TEST(AppSettingsRecord, ClaudeDesktopFlagHasThreeSpellingsButOneField) {
  auto record = read_both(R"({"visibleApps": {"claudeDesktop": false}})");
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->visible_apps->claude_desktop);
  // Any accepted spelling is written back as "claude-desktop", so a file using another one changes
  // its key at the next save.
  EXPECT_NE(written(*record).find(R"("claude-desktop": false)"), std::string::npos);
  EXPECT_EQ(written(*record).find("claudeDesktop"), std::string::npos);

  // The two inputs cover the pairs camel with snake and kebab with camel. Only the start of the
  // message is checked, which leaves open which spelling it names.
  for (const char* text : {R"({"visibleApps": {"claudeDesktop": false, "claude_desktop": true}})",
                           R"({"visibleApps": {"claude-desktop": false, "claudeDesktop": true}})"}) {
    auto strict = json::read_text<AppSettings>(text);
    ASSERT_FALSE(strict.has_value()) << text;
    EXPECT_TRUE(strict.error().message.starts_with("duplicate field `")) << strict.error().message;
  }
}

// A parsed value holds each key text once, but two spellings of one flag are still one field
// given twice.
TEST(AppSettingsRecord, TwoSpellingsOfOneFlagAreADuplicateInAParsedValueToo) {
  // The two key texts differ, so parsing keeps both members and the record reader has to spot the
  // clash itself. Compare "showInTray" given twice, where just one member survives parsing.
  for (const char* text : {R"({"visibleApps": {"claudeDesktop": false, "claude_desktop": true}})",
                           R"({"visibleApps": {"claude-desktop": false, "claudeDesktop": true}})"}) {
    auto got = json::read_value<AppSettings>(*json::parse(text));
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().message.starts_with("duplicate field `")) << got.error().message;
  }
}

TEST(AppSettingsRecord, SubRecordsReadTheirAbsentValuesAndWriteTheirOmissions) {
  // Each sub-record is given partly, to show what its missing keys become. "unknownTool" holds a
  // number where flags are expected and is still ignored, and the template migration is given as
  // an array with one of its two elements.
  auto record = read_both(R"({
    "visibleApps": {"codex": false, "unknownTool": 3},
    "usageDisplay": {"exchangeRates": {"USD": 1, "EUR": 0.9}, "sidebarTodayItems": [], "autoExchangeRates": {}},
    "webdavSync": {"baseUrl": "https://dav.example", "remoteRoot": ""},
    "s3Sync": {"status": {}},
    "localMigrations": {
      "codexProviderTemplateV1": ["2024-01-01"],
      "codexOfficialHistoryUnifyV1": {"completedAt": "t", "targetProviderId": "p"},
      "codexLegacyOfficialHistoryBucketV1": {"completedAt": "t", "targetProviderId": "p"},
      "codexThirdPartyHistoryProviderBucketV1": {"completedAt": "t", "targetProviderId": "q", "sourceProviderIds": []},
      "codexQuotaProtectionDefaultOnV1": null
    }
  })");
  ASSERT_TRUE(record.has_value()) << record.error();
  const VisibleApps& apps = *record->visible_apps;
  EXPECT_FALSE(apps.codex);
  EXPECT_FALSE(apps.hermes);
  // The default for a missing key and the default of a constructed record are separate here: `omp`
  // reads as false but is true in `VisibleApps{}`. Treating the two as one would change which apps
  // existing files show.
  EXPECT_FALSE(apps.omp) << "an object lacking omp reads false, unlike the default record";
  EXPECT_TRUE(apps.claude && apps.pi && apps.workbuddy);
  EXPECT_TRUE(VisibleApps{}.omp);
  EXPECT_FALSE(VisibleApps{}.hermes);

  // The input holds the integer 1, which a floating point field accepts.
  EXPECT_EQ(record->usage_display->exchange_rates.at("USD"), 1.0);
  // Present but empty differs from absent: "" is kept until normalisation, while the S3 record
  // below, which lacks the key, gets "vevodaz-sync" at once.
  EXPECT_EQ(record->webdav_sync->remote_root, "") << "the reader keeps an empty remoteRoot";
  EXPECT_EQ(record->webdav_sync->profile, "default");
  EXPECT_EQ(record->s3_sync->remote_root, "vevodaz-sync");
  EXPECT_EQ(record->local_migrations->codex_provider_template_v1->completed_at, "2024-01-01");
  EXPECT_FALSE(record->local_migrations->codex_quota_protection_default_on_v1.has_value());
  EXPECT_GOLDEN_TEXT(written(*record), "testdata/sub_records_written.json");
}

// One record mixes values that must be cleaned with values that must survive, so trimming applied
// too widely fails as well as trimming left out.
TEST(AppSettingsRecord, NormalisationCleansOnlyItsKeys) {
  AppSettings record;
  record.claude_config_dir = " \t ";
  // U+3000 is the ideographic space, so an ASCII-only trim would leave it in front of the path.
  record.codex_config_dir = "\u3000~/codex\n";
  record.language = " en ";
  // Fails on the capital letter alone, as "left" would be kept.
  record.quota_display = "Left";
  record.current_provider_codex = " p1 ";
  record.proxy_client_host = "  ";
  record.webdav_sync = WebDavSyncSettings{};
  record.webdav_sync->remote_root = "  ";
  // Being enabled does not save a record without connection data: it is dropped along with the
  // flag.
  record.webdav_sync->enabled = true;
  record.s3_sync = S3SyncSettings{};
  record.s3_sync->secret_access_key = " only a secret ";
  record.s3_sync->profile = " p ";
  AppSettings::normalize_paths(record);

  EXPECT_FALSE(record.claude_config_dir.has_value());
  EXPECT_EQ(record.codex_config_dir, "~/codex");
  EXPECT_EQ(record.language, "en");
  EXPECT_FALSE(record.quota_display.has_value());
  EXPECT_EQ(record.current_provider_codex, " p1 ");
  EXPECT_EQ(record.proxy_client_host, "  ");
  EXPECT_FALSE(record.webdav_sync.has_value()) << "no baseUrl, username or password";
  ASSERT_TRUE(record.s3_sync.has_value()) << "a secret alone is connection data";
  EXPECT_EQ(record.s3_sync->secret_access_key, " only a secret ") << "secrets are never trimmed";
  EXPECT_EQ(record.s3_sync->profile, "p");
  EXPECT_EQ(record.s3_sync->remote_root, "vevodaz-sync");

  for (const char* lang : {"zh", "zh-TW", "en", "de", "ja", "ko", "ru", "tr"}) {
    record.language = lang;
    AppSettings::normalize_paths(record);
    EXPECT_EQ(record.language, lang);
  }
  // Each entry misses the list in its own way: wrong case, wrong case in the region part, a
  // language not listed, and empty text.
  for (const char* lang : {"EN", "zh-tw", "fr", ""}) {
    record.language = lang;
    AppSettings::normalize_paths(record);
    EXPECT_FALSE(record.language.has_value()) << lang;
  }
}

TEST(AppSettingsRecord, QuotaThresholdsAreCheckedOnlyByValidate) {
  struct Case {
    // Held as int because a `uint8_t` streams as a character, which would garble the failure
    // message. All the values fit in eight bits, so the casts below lose nothing.
    int five_hour, weekly;
    bool ok;
  } cases[] = {{1, 99, true}, {95, 98, true}, {0, 50, false}, {50, 100, false}, {100, 100, false}, {255, 1, false}};
  for (const auto& c : cases) {
    // Both settings of the flag give the same verdict: 0/50 is refused even when protection is
    // off.
    for (bool enabled : {true, false}) {
      CodexQuotaProtection q{enabled, static_cast<std::uint8_t>(c.five_hour), static_cast<std::uint8_t>(c.weekly)};
      auto r = CodexQuotaProtection::validate(q);
      EXPECT_EQ(r.has_value(), c.ok) << c.five_hour << "/" << c.weekly;
      if (!r) {
        // `validate` supplies only the English sentence; the prefix is added when the error is
        // turned into text.
        EXPECT_EQ(r.error().to_string(), "配置错误: Codex quota protection thresholds must be integers from 1 to 99");
      }
    }
  }
}

}  // namespace
}  // namespace vevodaz::settings
