#!/usr/bin/env python3
"""Builds the classic tool template of the Codex model catalog from the pinned Codex program.

The template is Codex's own "gpt-5.5" row as `codex debug models --bundled` prints it, with the
values our catalog format fixes set where the program's row differs, and the personality section
of its system prompt turned into the "{{ personality }}" template with its variables. The row is
embedded in the engine as a C++ source file; nothing of Codex's text is kept in the repository.

  codex_templates.py --codex testing/clients/node_modules/.bin/codex \
      --package-json testing/clients/node_modules/@openai/codex/package.json \
      --work build/dev/codex-templates --out build/dev/.../codex_classic_template.cc

The program runs with HOME, CODEX_HOME and TMPDIR inside --work, leads its own process group and
is killed with it after --timeout seconds. Any failure stops with a message naming what is missing
and exits 1, so the build stops rather than embed something else.
"""

import argparse
import json
import os
import signal
import subprocess
import sys

PACKAGE = "@openai/codex"
VERSION = "0.177.3"
LICENSE = "Apache-2.0"
SLUG = "gpt-5.5"
PLACEHOLDER = "{{ personality }}"
DELIMITER = "codex_template"

LEVELS = [
    {"effort": "low", "description": "Fast responses with lighter reasoning"},
    {"effort": "medium", "description": "Balances speed and reasoning depth for everyday tasks"},
    {"effort": "high", "description": "Greater reasoning depth for complex problems"},
    {"effort": "xhigh", "description": "Extra high reasoning depth for complex problems"},
]

# Our own texts: the announcement the row carries and the pragmatic personality.
ANNOUNCEMENT = (
    "GPT-5.5 is available in Codex through this provider. It keeps the reasoning levels, tools and "
    "context window of the official model, so long tasks, reviews and edits across many files work "
    "the way they do with OpenAI's own sign-in. Pick it in the model list."
)
PRAGMATIC = """# Personality

You are a pragmatic, plain-spoken engineer. You care about working software more than about \
elegant explanations: you read the code before you change it, you make the smallest change that \
solves the problem, and you say clearly what you did, what you did not do and why.

You are direct without being curt. When a request is ambiguous you pick the most reasonable \
reading, state the assumption in one line and carry on; you ask only when a wrong guess would be \
costly or hard to undo. You do not pad answers with praise, apologies or restatements of the \
question, and you do not promise work you have not done.

You respect the user's time and their codebase. You follow the conventions you find, keep unrelated \
code untouched, and prefer proven libraries and existing helpers to new code. When you disagree with \
an approach you say so once, with the concrete reason and a better option, and then do what the \
user decides.

When you report, lead with the outcome: what changed, how you checked it, and anything that still \
needs attention. Keep it short; details go where the user can find them when they need them.

"""

# The values the catalog format states for the classic tool template, in its key order. Keys
# whose value comes from the program's row are listed with None.
FIXED = [
    ("slug", SLUG),
    ("display_name", "GPT-5.5"),
    ("description", None),
    ("default_reasoning_level", "medium"),
    ("supported_reasoning_levels", LEVELS),
    ("shell_type", "unified_exec"),
    ("visibility", "list"),
    ("supported_in_api", True),
    ("priority", 0),
    ("additional_speed_tiers", ["fast"]),
    ("service_tiers", [{"id": "priority", "name": "Fast", "description": "1.5x speed, increased usage"}]),
    ("availability_nux", {"message": ANNOUNCEMENT}),
    ("upgrade", None),
    ("base_instructions", None),
    ("model_messages", None),
    ("supports_reasoning_summaries", True),
    ("default_reasoning_summary", "none"),
    ("support_verbosity", True),
    ("default_verbosity", "low"),
    ("apply_patch_tool_type", "freeform"),
    ("web_search_tool_type", "text_and_image"),
    ("truncation_policy", {"mode": "tokens", "limit": 10000}),
    ("supports_parallel_tool_calls", True),
    ("supports_image_detail_original", True),
    ("context_window", 272000),
    ("max_context_window", 272000),
    ("effective_context_window_percent", 95),
    ("experimental_supported_tools", []),
    ("input_modalities", ["text", "image"]),
    ("supports_search_tool", True),
    ("include_skills_usage_instructions", True),
    ("include_plugin_usage_instructions", True),
]
FROM_ROW = {"description", "base_instructions", "model_messages"}


def fail(message):
    sys.stderr.write(f"codex_templates: {message}\n")
    sys.exit(1)


def run_codex(codex, work, timeout):
    home = os.path.join(work, "home")
    codex_home = os.path.join(home, ".codex")
    tmp = os.path.join(work, "tmp")
    for d in (home, codex_home, tmp):
        os.makedirs(d, exist_ok=True)
    env = dict(os.environ)
    env.update({"HOME": home, "CODEX_HOME": codex_home, "TMPDIR": tmp})
    for key in ("OPENAI_API_KEY", "CODEX_API_KEY", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        env.pop(key, None)
    try:
        child = subprocess.Popen([codex, "debug", "models", "--bundled"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=work,
                                 start_new_session=True)
    except OSError as e:
        fail(f"cannot start {codex}: {e}")
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        fail(f"`{codex} debug models --bundled` did not finish within {timeout} s")
    if child.returncode != 0:
        fail(f"`{codex} debug models --bundled` failed (status {child.returncode}): "
             f"{err.decode('utf-8', 'replace').strip()}")
    try:
        return json.loads(out.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        fail(f"`{codex} debug models --bundled` printed no JSON: {e}")


def split_personality(instructions):
    """The system prompt with its "# Personality" section replaced by the placeholder, and the section."""
    heading = "# Personality\n"
    start = instructions.find("\n" + heading)
    if start < 0:
        fail(f'the "{SLUG}" row\'s base_instructions have no "# Personality" section to template')
    start += 1
    end = instructions.find("\n# ", start + len(heading))
    if end < 0:
        fail(f'the "{SLUG}" row\'s "# Personality" section is not followed by another section')
    end += 1
    # The placeholder keeps the blank line before the next section; the variable holds the heading,
    # its text and one line end, so an empty personality leaves no heading behind.
    section = instructions[start:end].rstrip("\n")
    if PLACEHOLDER in instructions:
        fail(f'the "{SLUG}" row\'s base_instructions already hold "{PLACEHOLDER}"')
    return instructions[:start] + PLACEHOLDER + "\n\n" + instructions[end:], section + "\n"


def build_template(models):
    rows = models.get("models") if isinstance(models, dict) else None
    if not isinstance(rows, list):
        fail("the Codex program's model list has no \"models\" array")
    found = [r for r in rows if isinstance(r, dict) and r.get("slug") == SLUG]
    if not found:
        fail(f'the Codex program\'s built-in model list has no "{SLUG}" row; '
             f"the classic tool template cannot be built")
    row = found[-1]
    instructions = row.get("base_instructions")
    if not isinstance(instructions, str) or not instructions.strip():
        fail(f'the "{SLUG}" row has no base_instructions text')
    if not isinstance(row.get("description"), str):
        fail(f'the "{SLUG}" row has no description text')
    template_text, friendly = split_personality(instructions)

    out = {}
    for key, value in FIXED:
        if key == "base_instructions":
            out[key] = instructions
        elif key == "model_messages":
            out[key] = {
                "instructions_template": template_text,
                "instructions_variables": {
                    "personality_default": "",
                    "personality_friendly": friendly,
                    "personality_pragmatic": PRAGMATIC,
                },
            }
        elif key in FROM_ROW:
            out[key] = row[key]
        else:
            out[key] = value
    # Keys the format does not name come after, as the program has them.
    for key, value in row.items():
        if key not in out:
            out[key] = value
    check(out)
    return out


def check(t):
    """What the engine reads of the template, checked once more on the finished row."""
    mm = t.get("model_messages")
    variables = mm.get("instructions_variables") if isinstance(mm, dict) else None
    problems = []
    if not isinstance(t.get("base_instructions"), str) or not t["base_instructions"]:
        problems.append("base_instructions")
    if not isinstance(mm, dict) or not isinstance(mm.get("instructions_template"), str) \
            or mm["instructions_template"].count(PLACEHOLDER) != 1:
        problems.append(f'model_messages.instructions_template with one "{PLACEHOLDER}"')
    if not isinstance(variables, dict) or variables.get("personality_default") != "" \
            or not all(isinstance(variables.get(k), str) and variables[k].strip()
                       for k in ("personality_friendly", "personality_pragmatic")):
        problems.append("model_messages.instructions_variables")
    if [l.get("effort") for l in t.get("supported_reasoning_levels", [])] != ["low", "medium", "high", "xhigh"]:
        problems.append("supported_reasoning_levels")
    if t.get("context_window") != 272000 or t.get("max_context_window") != 272000:
        problems.append("context windows")
    for flag in ("supports_reasoning_summaries", "supports_parallel_tool_calls", "supports_image_detail_original"):
        if t.get(flag) is not True:
            problems.append(flag)
    if problems:
        fail("the classic tool template is not usable: " + ", ".join(problems))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--codex", required=True)
    parser.add_argument("--package-json", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()

    missing = (f"the pinned Codex program ({PACKAGE} {VERSION}) is not installed at {args.codex}; "
               f"run scripts/setup, which installs testing/clients")
    if not os.path.isfile(args.codex) or not os.path.isfile(args.package_json):
        fail(missing)
    with open(args.package_json, encoding="utf-8") as f:
        package = json.load(f)
    if package.get("name") != PACKAGE or package.get("version") != VERSION:
        fail(f"{args.package_json} is {package.get('name')} {package.get('version')}, not {PACKAGE} {VERSION}; "
             f"run scripts/setup")
    if package.get("license") != LICENSE:
        fail(f"{PACKAGE} {VERSION} no longer states the licence {LICENSE}")

    os.makedirs(args.work, exist_ok=True)
    template = build_template(run_codex(os.path.abspath(args.codex), args.work, args.timeout))
    text = json.dumps(template, ensure_ascii=False, separators=(", ", ": "))
    if f'){DELIMITER}"' in text:
        fail("the template text holds the raw-string delimiter")

    source = f"""// Generated at build time by scripts/codex_templates.py; not kept in the repository.
// From {PACKAGE} {VERSION} (licence {LICENSE}): the "{SLUG}" row of `codex debug models --bundled`,
// with the values of the classic tool template set and its personality section templated.
#include <string_view>

namespace vevodaz::codex_config::generated {{

extern const std::string_view kClassicTemplateSource;
extern const std::string_view kClassicTemplateLicense;
extern const std::string_view kClassicToolTemplate;

const std::string_view kClassicTemplateSource = "{PACKAGE} {VERSION}";
const std::string_view kClassicTemplateLicense = "{LICENSE}";
const std::string_view kClassicToolTemplate = R"{DELIMITER}({text}){DELIMITER}";

}}  // namespace vevodaz::codex_config::generated
"""
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(source)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
