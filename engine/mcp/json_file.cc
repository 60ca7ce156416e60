/*
 * Loads a JSON config file into a File and turns an edited root value back into bytes that replace
 * it. Text passes the UTF-8 check, mark and blank handling and one of three parsers, and an object
 * root also yields the document kept in File. render applies the wanted value to that document, or
 * pretty-prints when there is none. write needs the File that a read of the same path gave, since
 * its path, existed, boms and doc all steer the result. The remaining helpers edit objects in
 * memory only.
 */
#include "engine/mcp/json_file.h"

#include <sys/types.h>

#include <system_error>
#include <utility>

#include "engine/core/config_write.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/json5/reader.h"
#include "engine/formats/text/utf8.h"
#include "engine/platform/read_file.h"

namespace vevodaz::mcp::json_file {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kJsonSpace = " \t\r\n";
constexpr mode_t kPrivateBits = 0600;


}  // namespace

Result<std::optional<std::string>> read_text(const std::filesystem::path& path) {
  VZ_TRY(auto bytes, platform::read_file_if_present(path));
  if (bytes && !formats::text::is_valid_utf8(*bytes)) {
    return std::unexpected(AppError::io(
        path, IoError(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8")));
  }
  return bytes;
}

Result<void> write_bytes(const std::filesystem::path& path, std::string_view bytes, Mode mode, bool existed) {
  std::optional<mode_t> bits;
  // bits stays unset only for kKeepExisting on a file that existed; the other three combinations
  // ask for 0600.
  if (mode == Mode::kPrivate || !existed) bits = kPrivateBits;
  VZ_TRY(auto staged, config::stage_write(path, bytes, bits, false));
  return std::move(staged).commit();
}

Result<File> read(const std::filesystem::path& path, const ReadRules& rules) {
  File file;
  file.path = path;
  VZ_TRY(auto bytes, read_text(path));
  if (!bytes) return file;
  file.existed = true;
  std::string_view text = *bytes;
  if (rules.skip_boms) {
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    // text is a view of the tail of bytes, so the difference in size is the length of the skipped
    // marks: two marks give 6 bytes.
    file.boms = std::string(bytes->data(), bytes->size() - text.size());
  }
  // existed stays true and doc empty here, so a later write pretty-prints behind the same marks
  // yet can still keep the file's mode.
  if (rules.blank_is_missing && text.find_first_not_of(kJsonSpace) == std::string_view::npos) return file;

  auto syntax = [&](const formats::json::JsonError& error) -> AppError {
    if (rules.syntax_error) return AppError::config(*rules.syntax_error);
    return AppError::json(path, error);
  };
  std::expected<boost::json::value, formats::json::JsonError> parsed;
  if (rules.json5) {
    parsed = formats::json5::parse(text, {.allow_non_finite = false});
  } else if (rules.comments) {
    // The blanked copy serves the parser only; the document below is built from text, which still
    // has the comments.
    auto blanked = formats::json5::blank_comments(text);
    if (!blanked) return std::unexpected(syntax(blanked.error()));
    parsed = formats::json::parse(*blanked);
  } else {
    parsed = formats::json::parse(text);
  }
  if (!parsed) return std::unexpected(syntax(parsed.error()));
  file.value = std::move(*parsed);
  if (!file.value.is_object()) return file;

  // A JSON5 read already holds the document's value; a strict one is read again as JSON5.
  auto doc = rules.json5 ? formats::json5::JsoncDocument::parse_with_value(text, file.value)
                         : formats::json5::JsoncDocument::parse(text);
  if (!doc) return std::unexpected(AppError::config(doc.error().message));
  file.doc = std::move(*doc);
  return file;
}

Result<std::string> render(File file, boost::json::value wanted, const WriteRules& rules) {
  if (!wanted.is_object()) return std::unexpected(AppError::config("JSON config root must be a JSON object"));
  if (file.doc) {
    formats::json5::JsoncDocument& doc = *file.doc;
    if (auto applied = doc.apply(std::move(wanted)); !applied) return std::unexpected(AppError::config(applied.error().message));
    auto text = doc.validated_source();
    if (!text) return std::unexpected(AppError::config(text.error().message));
    return file.boms + *text;
  }
  auto text = formats::json::write_pretty(wanted);
  if (!text) return std::unexpected(AppError::json_serialize(std::move(text).error()));
  if (rules.final_newline) text->push_back('\n');
  return file.boms + *text;
}

Result<void> write(File file, boost::json::value wanted, const WriteRules& rules) {
  // A blank file and a non-object root both lack a doc, but the blank one holds the default {}.
  // Without this test render would see only the object in wanted and print it over a file holding,
  // say, [1, 2].
  if (file.existed && !file.doc && !file.value.is_object()) {
    return std::unexpected(AppError::config("JSON config root must be a JSON object"));
  }
  // Copied out first, because file is moved into render and both are needed afterwards.
  const std::filesystem::path path = file.path;
  const bool existed = file.existed;
  VZ_TRY(std::string bytes, render(std::move(file), std::move(wanted), rules));
  return write_bytes(path, bytes, rules.mode, existed);
}

boost::json::object& servers(boost::json::object& root) {
  // operator[] inserts null for an absent key, which the next line turns into {}. The returned
  // reference lasts only until root gains or loses members.
  boost::json::value& member = root["mcpServers"];
  if (!member.is_object()) member = boost::json::object();
  return member.as_object();
}

const boost::json::object* servers_if_object(const boost::json::value& root) {
  const auto* object = root.if_object();
  if (!object) return nullptr;
  const auto* member = object->if_contains("mcpServers");
  return member ? member->if_object() : nullptr;
}

void remove_keys(boost::json::object& entry, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) remove_member(entry, key);
}

bool remove_member(boost::json::object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  // Plain erase would move the last member into the gap and so change the order.
  object.stable_erase(it);
  return true;
}

void put_members(boost::json::object& into, const boost::json::object& from) {
  for (const auto& member : from) into[member.key()] = member.value();
}

}  // namespace vevodaz::mcp::json_file
