# qn_is_https_origin(<value> <out>): whether the text is exactly an https
# origin as a parser writes it out: "https://", a host name (lower-case
# letters, digits, dots and hyphens) and an optional port from 1 to 65535,
# and nothing after it: no path, not even a trailing slash, no query, no
# user. The proxy puts request paths straight after it, and the web client's
# build takes only a value equal to its parsed origin.
function(qn_is_https_origin value out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT value MATCHES "^https://[a-z0-9]([a-z0-9.-]*[a-z0-9])?(:([0-9]+))?$")
    return()
  endif()
  if(NOT "${CMAKE_MATCH_2}" STREQUAL "")
    set(port "${CMAKE_MATCH_3}")
    string(LENGTH "${port}" digits)
    if(digits GREATER 5 OR port MATCHES "^0" OR port GREATER 65535)
      return()
    endif()
  endif()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# qn_origin_as_compared(<value> <out>): the origin as every comparison sees
# it: a parsed address has its host in lower case, so the compiled-in
# origin has it too ("https://QN.Example" matches "https://qn.example/...").
function(qn_origin_as_compared value out)
  string(TOLOWER "${value}" lowered)
  set(${out} "${lowered}" PARENT_SCOPE)
endfunction()
