// TOML live-file patches: edits of a tool's config.toml written against the lossless Document.
//
//   class SetModel final : public TomlDocPatch {
//    public:
//     live::LiveResult<void> apply_to(const std::filesystem::path& path, Document& doc) const override {
//       return edit(path, {"model"}, doc.set({"model"}, Item::string("gpt-5")));
//     }
//   };
//   SetModel set_model;
//   TomlSteps steps({set_model, other_edit});     // steps run in order on one document
//   auto bytes = steps.apply(path, current);      // parse, edit, render; nothing on failure
//
// Parts of the file an edit does not touch come out byte for byte as they were read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/tomldoc/document.h"
#include "engine/formats/tomldoc/item.h"
#include "engine/live/patch/live_patch.h"

namespace vevodaz::live::toml_doc {

using formats::tomldoc::Document;
using formats::tomldoc::EditError;
using formats::tomldoc::EditResult;
using formats::tomldoc::Item;
using formats::tomldoc::Path;

// The document in `current` (an empty one when the file is absent). Fails with `Parse` when the
// bytes are not UTF-8 or not TOML: the line and column where the error starts and toml++'s
// description of it.
[[nodiscard]] live::LiveResult<Document> parse(const std::filesystem::path& path,
                                               std::optional<std::string_view> current);

// `Shape` for `path` naming the first `n` of `keys`, with the type word "表".
live::LiveWriteError shape_error(const std::filesystem::path& path, const Path& keys, std::size_t n);

// The result of a Document edit on `keys` as a live-patch result: kNotTable and kArrayOfTables
// become `shape_error` naming the offending key; any other failure becomes `Io` carrying the
// edit's message (the edit could not be written faithfully, so nothing is).
[[nodiscard]] live::LiveResult<void> edit(const std::filesystem::path& path, const Path& keys,
                                          const EditResult<void>& result);
[[nodiscard]] live::LiveResult<bool> edit(const std::filesystem::path& path, const Path& keys,
                                          const EditResult<bool>& result);

// One edit of a TOML document. Its live-patch `apply` parses the current bytes, runs `apply_to`
// and renders the document; any failure means nothing is written.
class TomlDocPatch : public live::LivePatch {
 public:
  // Changes `doc` in place; `path` only goes into error values.
  [[nodiscard]] virtual live::LiveResult<void> apply_to(const std::filesystem::path& path, Document& doc) const = 0;

  [[nodiscard]] live::LiveResult<std::string> apply(const std::filesystem::path& path,
                                                    std::optional<std::string_view> current) const override;
};

// Several edits as one patch: each step sees the changes of the ones before; the first failure
// stops the run and is returned. The steps are borrowed and must outlive the list.
class TomlSteps final : public TomlDocPatch {
 public:
  TomlSteps() = default;
  TomlSteps(std::initializer_list<std::reference_wrapper<const TomlDocPatch>> steps) : steps_(steps) {}

  TomlSteps& add(const TomlDocPatch& step) {
    steps_.emplace_back(step);
    return *this;
  }
  std::size_t size() const { return steps_.size(); }

  [[nodiscard]] live::LiveResult<void> apply_to(const std::filesystem::path& path, Document& doc) const override;

 private:
  std::vector<std::reference_wrapper<const TomlDocPatch>> steps_;
};

}  // namespace vevodaz::live::toml_doc

namespace vevodaz::live {
using toml_doc::TomlDocPatch;
using toml_doc::TomlSteps;
}  // namespace vevodaz::live
