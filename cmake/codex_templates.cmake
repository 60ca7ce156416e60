# The classic tool template of the Codex model catalog is Codex's own "gpt-5.5" row, taken when the
# engine is built from the Codex program pinned in testing/clients (scripts/setup installs it) and
# compiled into vevodaz_tools. No Codex text is kept in the repository. Without that program, or
# when its list has no such row, the build stops with the generator's message.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VEVODAZ_CODEX_CLIENT_DIR "${PROJECT_SOURCE_DIR}/testing/clients/node_modules")
set(codex_template_out "${CMAKE_CURRENT_BINARY_DIR}/codex_classic_template.cc")
add_custom_command(
  OUTPUT "${codex_template_out}"
  COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/codex_templates.py"
          --codex "${VEVODAZ_CODEX_CLIENT_DIR}/.bin/codex"
          --package-json "${VEVODAZ_CODEX_CLIENT_DIR}/@openai/codex/package.json"
          --work "${CMAKE_CURRENT_BINARY_DIR}/codex-templates"
          --out "${codex_template_out}"
          --timeout 120
  DEPENDS "${PROJECT_SOURCE_DIR}/scripts/codex_templates.py" "${PROJECT_SOURCE_DIR}/testing/clients/package-lock.json"
  COMMENT "Taking the Codex classic tool template from the pinned Codex program"
  VERBATIM)
target_sources(vevodaz_tools PRIVATE "${codex_template_out}")
