# Run with cmake -P: the release check of the service origin.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/QnOrigin.cmake)

set(good "https://qn.varnolt.example" "https://api.example.com:8443" "https://localhost" "https://a")
set(bad "https://qn.varnolt.example/" "https://qn.varnolt.example/api" "http://qn.varnolt.example"
  "https://" "https://user@host" "https://host?x=1" "https://host#f" "https://host:" "https://host:80/"
  " https://host" "https://host " "HTTPS://host" "https://-host" "qn.varnolt.example")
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
