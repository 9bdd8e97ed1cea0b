# Stops the page build with a clear message when the page's npm packages are not installed.
# Run as: cmake -DWEB_DIR=<web folder> -P require-node-modules.cmake
if(NOT EXISTS "${WEB_DIR}/node_modules/.bin/vite" OR NOT EXISTS "${WEB_DIR}/node_modules/.bin/tsc")
  message(FATAL_ERROR
    "The page's npm packages are not installed (${WEB_DIR}/node_modules is missing or incomplete). "
    "Run scripts/setup first.")
endif()
