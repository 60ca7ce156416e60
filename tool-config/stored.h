// Stored: what this layer keeps in the notes column of each provider it writes into the engine
// database: the plan's note and what the model line-ups recorded before the provider took over.
//
//   Stored s = Stored::read(provider.notes);     // never fails
//   provider.notes = Stored{spec.note, {}}.text();  // {"note":"hi","before":null}
//
// A notes text that is not a JSON object (written by another program or typed by the user)
// comes back whole as the note.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace vevodaz::tool_config {

struct Stored {
  std::optional<std::string> note;
  std::optional<boost::json::value> before;

  // No text: both empty. A JSON object: its string "note" and its non-null "before". Anything
  // else: the whole text as the note.
  static Stored read(std::optional<std::string_view> text);
  // Compact JSON with exactly the keys "note" and "before", in that order, each null when empty.
  std::string text() const;
};

}  // namespace vevodaz::tool_config
