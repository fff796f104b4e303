# qn_is_https_origin(<value> <out>): whether the text is exactly an https
# origin: "https://", a host name (letters, digits, dots and hyphens) and an
# optional port, and nothing after it: no path, not even a trailing slash, no
# query, no user. The proxy puts request paths straight after it.
function(qn_is_https_origin value out)
  if(value MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
