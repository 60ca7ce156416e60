// Oh My Pi's configuration module: where its files are (omp_config/paths.h), the models file as
// text and its one-entry editor (omp_config/models_text.h), provider checks (validation.h), the
// guarded writes and provider changes that commit with a database step (commit.h), and the usage
// key lookup (usage_key.h). This header brings them all, plus the YAML reference scan that the
// splice editors of hand-edited YAML files (Oh My Pi's models file, DeepSeek Harness profiles)
// share.
//
//   for (std::string_view line : lines_of_entry)
//     if (omp_config::has_yaml_reference_tokens(line)) return refuse();
//
// A splice replaces the text of one entry with freshly written YAML, which carries no tags,
// anchors, aliases or merge keys; where the old lines used one, other parts of the file may refer
// to it or the meaning may change, so the editors refuse such entries instead of rewriting them.
#pragma once

#include <string_view>

#include "engine/tools/omp_config/commit.h"
#include "engine/tools/omp_config/models_text.h"
#include "engine/tools/omp_config/paths.h"
#include "engine/tools/omp_config/usage_key.h"
#include "engine/tools/omp_config/validation.h"

namespace vevodaz::omp_config {

// True when one line of YAML (with or without its line feed) uses a tag ("!"), an anchor ("&"),
// an alias ("*") at the start of a token, or a merge key ("<<:"), outside quoted scalars and
// before a comment. A token starts at the beginning of the line, after a blank or a sequence or
// mapping-key indicator followed by a blank, and after ",", ":", "[" and "{". Quotes open only at
// the start of a token. Works on text only; never fails.
bool has_yaml_reference_tokens(std::string_view text);

}  // namespace vevodaz::omp_config
