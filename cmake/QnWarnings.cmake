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
  target_compile_definitions(${target} PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED)
endfunction()
