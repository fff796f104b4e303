# qn_program_test_build(<target> [SERVICE_ORIGIN ...] [MEDIA_HOST ...]
#   [WEB_CHANNEL_URL ...] [UPDATE_ENDPOINT ...] [SIGNING_PUBKEY ...]
#   [DISCORD_APPLICATION_ID ...])
#
# A copy of the program, for end-to-end tests, whose release settings are the
# given ones (the rest as configured): the program's own sources and
# libraries, and a generated definition of release_settings() that the
# linker takes in place of the compiled-in one. Only tests use it.
function(qn_program_test_build name)
  set(keys SERVICE_ORIGIN MEDIA_HOST WEB_CHANNEL_URL UPDATE_ENDPOINT SIGNING_PUBKEY DISCORD_APPLICATION_ID)
  cmake_parse_arguments(TB "" "${keys}" "" ${ARGN})
  foreach(k ${keys})
    if(DEFINED TB_${k})
      set(QN_TB_${k} "${TB_${k}}")
    else()
      set(QN_TB_${k} "${QN_${k}}")
    endif()
  endforeach()
  set(settings ${CMAKE_CURRENT_BINARY_DIR}/${name}_release_settings.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/release_settings_test_build.cpp.in ${settings} @ONLY)
  get_target_property(sources qn-varnolt-desktop SOURCES)
  get_target_property(source_dir qn-varnolt-desktop SOURCE_DIR)
  list(TRANSFORM sources PREPEND ${source_dir}/)
  get_target_property(libs qn-varnolt-desktop LINK_LIBRARIES)
  add_executable(${name} ${sources} ${settings})
  qn_target(${name})
  target_link_libraries(${name} PRIVATE ${libs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
