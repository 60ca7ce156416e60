// Document: a TOML file that edits change in place, keeping everything else byte for byte.
//
//   auto doc = Document::parse(text);                 // toml++ checks the text first
//   if (!doc) return report(doc.error().line, doc.error().column, doc.error().message);
//   doc->get({"model"});                              // the value as data (Item)
//   VZ_TRY_VOID(doc->set({"model"}, Item::string("gpt-5")));   // keeps key text, spacing, comment
//   VZ_TRY_VOID(doc->remove({"model_providers", "old"}));       // with its sub-tables
//   std::string out = doc->render();                  // unedited parts come out as they were read
//
// What is kept: comments and blank lines, key order and the written form of every key and value,
// CR LF line ends, a byte-order mark, a missing final line end, dotted keys, inline tables,
// multi-line and literal strings, date/times, arrays with comments, arrays of tables.
//
// Where edits put new things (deterministic): a new key goes at the end of its table's body (for
// the root table: before the first [header]); a new key of an inline table is appended inside the
// braces; a new table gets a "[header]" section after the last section of its parent's family (at
// the end for top-level tables), preceded by one blank line; values of a new table come first, then
// its sub-tables, then its arrays of tables; a table marked implicit gets no header of its own.
// New lines use the file's line end (CR LF when the text has any).
//
// Every edit is checked: the rendered text is parsed again with toml++ and must hold exactly the
// data the edit meant (the previous data with that one change). When it does not, the document is
// left as it was and the edit fails with kUnverified, so a document never renders into something
// that means more or less than asked.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/tomldoc/item.h"
#include "engine/formats/tomldoc/syntax.h"

namespace vevodaz::formats::tomldoc {

// Why a text was not accepted: toml++'s own description, where its error span starts (1-based
// line, column in characters) and the byte offset of that place.
struct ParseError {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t offset = 0;
  std::string message;
};

struct EditError {
  enum class Code {
    kNotTable,    // something on the path is not a table; `depth` keys name it
    kArrayOfTables,  // the path runs into an array of tables, which edits do not address
    kExists,      // a rename target is taken; `depth` keys name it
    kMissing,     // the item to rename is absent
    kRootPath,    // the path is empty
    kUnverified,  // the edited text would not mean what was asked; nothing changed
  };
  Code code;
  std::size_t depth = 0;
  std::string message;
};

template <typename T>
using EditResult = std::expected<T, EditError>;

class Document {
 public:
  Document();  // empty text

  // Accepts exactly what toml++ accepts (TOML 1.0, a UTF-8 byte-order mark allowed).
  [[nodiscard]] static std::expected<Document, ParseError> parse(std::string_view text);
  // A fresh document holding `root`'s members in the default layout. Fails only when the data
  // cannot be written as TOML (kUnverified).
  [[nodiscard]] static EditResult<Document> from_table(const Item& root);

  // The text: unchanged parts byte for byte.
  std::string render() const;

  // The whole document as data (a table).
  const Item& root() const { return tree_; }
  // The item at `path` through tables and inline tables; null when absent or when something that
  // is not table-like is on the way (including an array of tables).
  const Item* get(const Path& path) const { return tree_.find(path); }

  // Writes `item` at `path`:
  // - a value replaces an existing value in place, keeping the key as written, the white space
  //   around the value and its comment; an existing table or array of tables of that name is
  //   removed and the value appended as a new key;
  // - a table replaces an existing [header] table in place, keeping the header line, its comments
  //   and its position (the body and sub-tables are written anew); it is written as an inline
  //   table when the existing item is an inline table or the parent is one; otherwise it is
  //   written as new sections;
  // - missing parents are created: as a [header] for a value's parent, implied by the new header
  //   for a table's; parents inside inline tables stay inline;
  // - a none item removes.
  // Fails with kNotTable when a non-table is on the way (nothing changes).
  [[nodiscard]] EditResult<void> set(const Path& path, Item item);
  // Removes the key, or the table with its sub-tables and every dotted definition below it; a
  // table that existed only to hold it (implied or dotted) goes too. Returns whether anything was
  // there.
  [[nodiscard]] EditResult<bool> remove(const Path& path);
  // Renames the last key of `path`, keeping its position, body, sub-tables and comments.
  [[nodiscard]] EditResult<void> rename(const Path& path, std::string new_key);

  // The line end new lines get: "\r\n" when the text had one, else "\n".
  const std::string& newline() const { return newline_; }

 private:
  friend class DocumentEditor;
  friend class Parser;

  void rebuild_tree();
  void fix_line_ends();
  [[nodiscard]] EditResult<void> verify(const Item& intended);

  bool bom_ = false;
  bool final_newline_ = true;
  std::string newline_ = "\n";
  std::vector<syntax::Section> sections_;  // [0] is the root body
  std::string trailing_;                   // blank and comment lines after the last line
  Item tree_;
};

}  // namespace vevodaz::formats::tomldoc
