# Fails the front end's build with a clear message when its packages are not installed.
if(NOT EXISTS "${WEB_DIR}/node_modules")
  message(FATAL_ERROR "desktop/web/node_modules is missing: run scripts/setup (it installs the front end's npm packages), then build again.")
endif()
