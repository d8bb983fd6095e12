# Build configuration: every value is a cache variable with a default, so that packagers and
# scripts can set it on the cmake command line (-DBLOCKVALE_VERSION=796).
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE _blockvale_git_commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _blockvale_git_result ERROR_QUIET)
if(NOT _blockvale_git_result EQUAL 0 OR NOT _blockvale_git_commit MATCHES "^[0-9a-f]+$")
  set(_blockvale_git_commit "0000000000000000000000000000000000000000")
endif()
string(TIMESTAMP _blockvale_now "%Y-%m-%dT%H:%M:%SZ" UTC)

set(BLOCKVALE_VERSION "795" CACHE STRING "Build number of the bootstrap")
set(BLOCKVALE_COMMIT_ID "${_blockvale_git_commit}" CACHE STRING "Commit of the source tree (40 hex digits)")
set(BLOCKVALE_BUILD_TIME "${_blockvale_now}" CACHE STRING "Build time, ISO 8601 UTC")
set(BLOCKVALE_MANIFEST_URL
  "https://tessel.blockvale.invalid/v1/products/launcher/6e1fd41e0c5ad1ce3a6ab7e0b69bd7e3a8f9ff2a/linux.json"
  CACHE STRING "Product manifest of the release channel")
set(BLOCKVALE_HELP_URL "https://aka.blockvale.invalid/launcher-help" CACHE STRING "Help link shown in messages")
set(BLOCKVALE_SENTRY_HOST "" CACHE STRING "Error-report host (empty: no reports)")
set(BLOCKVALE_SENTRY_PROJECT "" CACHE STRING "Error-report project number")
set(BLOCKVALE_SENTRY_KEY "" CACHE STRING "Error-report public key")
set(BLOCKVALE_LOG_PUBLIC_KEY "32230e21455955cce43c606330ee90e5d7d4bafe373f4ccbd52fe997c700a322" CACHE STRING "Recipient public key of hidden log messages (64 hex digits)")

if(NOT BLOCKVALE_LOG_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "BLOCKVALE_LOG_PUBLIC_KEY must be 64 hexadecimal digits")
endif()
string(LENGTH "${BLOCKVALE_LOG_PUBLIC_KEY}" _blockvale_key_length)
if(NOT _blockvale_key_length EQUAL 64)
  message(FATAL_ERROR "BLOCKVALE_LOG_PUBLIC_KEY must be 64 hexadecimal digits")
endif()

# The keys product manifests must be signed by: empty (the default) for a build that takes
# product manifests unsigned, as builds always have; otherwise 64 hex digits, or several
# such keys separated by commas while the studio moves to a new key (README: signing).
set(BLOCKVALE_MANIFEST_PUBLIC_KEY "" CACHE STRING
  "Ed25519 public key(s) that must sign product manifests (64 hex digits, comma-separated; empty: none)")
if(NOT BLOCKVALE_MANIFEST_PUBLIC_KEY STREQUAL "")
  string(REPLACE "," ";" _blockvale_manifest_keys "${BLOCKVALE_MANIFEST_PUBLIC_KEY}")
  foreach(_key IN LISTS _blockvale_manifest_keys)
    string(LENGTH "${_key}" _blockvale_key_length)
    if(NOT _key MATCHES "^[0-9a-fA-F]+$" OR NOT _blockvale_key_length EQUAL 64)
      message(FATAL_ERROR "BLOCKVALE_MANIFEST_PUBLIC_KEY must be 64 hexadecimal digits (several keys: separated by commas)")
    endif()
  endforeach()
endif()
