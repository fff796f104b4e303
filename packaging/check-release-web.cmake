# A release carries the web client built for the release's service: its page
# names the service origin and the media host the program was configured
# with. A client built with the placeholder hosts (or another service's)
# stops the release here.
#
#   cmake -DWWW=<www folder> -DORIGIN=<service origin> -DMEDIA_HOST=<host> -P check-release-web.cmake
if(NOT EXISTS "${WWW}/index.html")
  message(FATAL_ERROR "${WWW}/index.html is missing: build the web client first (see the README's release steps)")
endif()
file(READ "${WWW}/index.html" _page)
foreach(_want "${ORIGIN}" "https://${MEDIA_HOST}")
  # The whole origin: what follows it cannot continue its host or port.
  string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" _pattern "${_want}")
  if(NOT _page MATCHES "${_pattern}([^A-Za-z0-9.:-]|$)")
    message(FATAL_ERROR "the web client in ${WWW} was not built for ${_want}: build it with "
      "PUBLIC_QN_SERVICE_ORIGIN=${ORIGIN} PUBLIC_QN_MEDIA_HOST=${MEDIA_HOST} (see the README's release steps)")
  endif()
endforeach()
