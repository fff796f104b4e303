# Release settings, compiled into the program. The defaults name placeholder
# hosts under the reserved domain "example" and a public key whose secret
# half does not exist; a release sets its own values, a test build points the
# origins at loopback servers and brings its own key.

set(QN_SERVICE_ORIGIN "https://qn.varnolt.example" CACHE STRING "Origin of the service (API proxy target)")
set(QN_MEDIA_HOST "media.varnolt.example" CACHE STRING "Host of the media server (channels, releases, covers)")
set(QN_WEB_CHANNEL_URL "https://media.varnolt.example/desktop/web/channel-v1.json" CACHE STRING "Web channel record URL")
set(QN_UPDATE_ENDPOINT "https://media.varnolt.example/desktop/releases/channel-v1.json" CACHE STRING "Program update manifest URL")
set(QN_SIGNING_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTY3MEI5NzU0N0E1Mzc2NQpSV1JsTjZWSGRibHc1dFE1K29EUW51QTBOSmtKcEVVVE5Tc1V5MXhaNTdGYnpuK05zcCtZc2R3SQo="
  CACHE STRING "Signing key: base64 of a minisign public-key file (152 characters)")
set(QN_DISCORD_APPLICATION_ID "000000000000000000" CACHE STRING "Discord application id for rich presence")
option(QN_RELEASE "Release build: refuse malformed release settings" OFF)

# Checks a minisign public key given as the base64 of its file: it must
# decode to an untrusted-comment line and a key line of 56 base64 characters
# (algorithm "Ed", 8-byte id, 32-byte key). The text is usually 152
# characters; minisign drops leading zeros of the id in the comment, which
# makes it shorter, so the length alone proves nothing.
function(qn_check_pubkey value out_ok out_why)
  if(NOT value MATCHES "^[A-Za-z0-9+/]+=*$")
    set(${out_ok} FALSE PARENT_SCOPE)
    set(${out_why} "it is not base64 text" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND sh -c "printf '%s' \"$1\" | base64 -d" sh "${value}"
    OUTPUT_VARIABLE decoded RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT decoded MATCHES "^untrusted comment: [^\n]*\nRW[QRST][A-Za-z0-9+/]+=*\n?$")
    set(${out_ok} FALSE PARENT_SCOPE)
    set(${out_why} "it does not decode to a minisign public-key file" PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCH "\nRW[QRST][A-Za-z0-9+/]+=*" keyline "${decoded}")
  string(LENGTH "${keyline}" keylen)
  if(NOT keylen EQUAL 57)
    set(${out_ok} FALSE PARENT_SCOPE)
    set(${out_why} "its key line is not 56 characters" PARENT_SCOPE)
    return()
  endif()
  set(${out_ok} TRUE PARENT_SCOPE)
endfunction()

qn_check_pubkey("${QN_SIGNING_PUBKEY}" _qn_key_ok _qn_key_why)
if(NOT _qn_key_ok)
  if(QN_RELEASE)
    message(FATAL_ERROR "QN_SIGNING_PUBKEY is malformed: ${_qn_key_why}")
  else()
    message(WARNING "QN_SIGNING_PUBKEY is malformed: ${_qn_key_why}")
  endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/QnOrigin.cmake)
qn_is_https_origin("${QN_SERVICE_ORIGIN}" _qn_origin_ok)
if(QN_RELEASE AND NOT _qn_origin_ok)
  message(FATAL_ERROR "QN_SERVICE_ORIGIN must be exactly an https origin (https://host or https://host:port, "
    "host in lower case, port 1 to 65535, no path, no trailing slash) in a release build: '${QN_SERVICE_ORIGIN}'")
endif()
foreach(_qn_endpoint QN_WEB_CHANNEL_URL QN_UPDATE_ENDPOINT)
  if(QN_RELEASE AND NOT "${${_qn_endpoint}}" MATCHES "^https://[^/]+")
    message(FATAL_ERROR "${_qn_endpoint} must be an https URL in a release build: '${${_qn_endpoint}}'")
  endif()
endforeach()
if(QN_RELEASE AND (QN_MEDIA_HOST STREQUAL "" OR QN_MEDIA_HOST MATCHES "[/:]"))
  message(FATAL_ERROR "QN_MEDIA_HOST must be a bare host name in a release build: '${QN_MEDIA_HOST}'")
endif()

# The end-to-end tests' switches (QN_TEST_REPORT, QN_TEST_SCRIPT,
# QN_TEST_SERVICE_ORIGIN) are built only into programs made for testing: the
# scripts' builds have them, a release has none of them.
option(QN_TEST_SWITCHES "Build the end-to-end tests' switches into the program" ON)
if(QN_RELEASE AND QN_TEST_SWITCHES)
  message(STATUS "QN_RELEASE: the program is built without the test switches")
  set(QN_TEST_SWITCHES OFF CACHE BOOL "Build the end-to-end tests' switches into the program" FORCE)
endif()
