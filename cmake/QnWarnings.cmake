# Warnings every target of the project gets; third-party headers come in as SYSTEM.
add_library(qn_warnings INTERFACE)
target_compile_options(qn_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough>)
if(QN_WERROR)
  target_compile_options(qn_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()

# Compile-option bundle for project code.
function(qn_target target)
  target_link_libraries(${target} PRIVATE qn_warnings)
  target_include_directories(${target} SYSTEM PRIVATE ${ASIO_INCLUDE_DIR})
  # asio's settings come with qn_common (PUBLIC), so that whatever links it
  # builds asio the same way.
endfunction()

# qn_module(<name> [LIBS <libs...>]): the static library qn_<name> made of
# every .cpp file of the calling folder (none yet: nothing is made).
function(qn_module name)
  cmake_parse_arguments(M "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(qn_${name} STATIC ${sources})
  qn_target(qn_${name})
  target_include_directories(qn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(qn_${name} PUBLIC qn_common ${M_LIBS})
endfunction()
