# Run with cmake -P: the release check of the service origin.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/QnOrigin.cmake)

set(good "https://qn.varnolt.example" "https://api.example.com:8443" "https://localhost" "https://a"
  "https://host:1" "https://host:65535")
set(bad "https://qn.varnolt.example/" "https://qn.varnolt.example/api" "http://qn.varnolt.example"
  "https://" "https://user@host" "https://host?x=1" "https://host#f" "https://host:" "https://host:80/"
  " https://host" "https://host " "HTTPS://host" "https://-host" "qn.varnolt.example"
  "https://host:0" "https://host:65536" "https://host:99999" "https://host:0443" "https://host:123456"
  "https://HOST" "https://Qn.varnolt.example")
foreach(v IN LISTS good)
  qn_is_https_origin("${v}" ok)
  if(NOT ok)
    message(SEND_ERROR "refused a good origin: '${v}'")
  endif()
endforeach()
foreach(v IN LISTS bad)
  qn_is_https_origin("${v}" ok)
  if(ok)
    message(SEND_ERROR "took a bad origin: '${v}'")
  endif()
endforeach()

# The host as comparisons see it: lower case.
foreach(pair "https://QN.Varnolt.Example|https://qn.varnolt.example"
             "https://Api.Example.com:8443|https://api.example.com:8443"
             "https://qn.varnolt.example|https://qn.varnolt.example")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 given)
  list(GET pair 1 wanted)
  qn_origin_as_compared("${given}" compared)
  if(NOT compared STREQUAL wanted)
    message(SEND_ERROR "'${given}' is compared as '${compared}', not '${wanted}'")
  endif()
endforeach()
