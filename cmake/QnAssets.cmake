# qn_asset_store(<target> NAME <name> FOLDER <dir> [EXCLUDE <relative paths...>])
# Makes the static library <target>: the folder's files packed by
# qn_asset_pack into an asset store, with `qn::builtin_assets()` returning it.
# Link exactly one store into a binary. Every file of the folder is a
# dependency, and adding or removing one re-runs CMake, so edits repack.
include_guard(GLOBAL)

function(qn_asset_store target)
  cmake_parse_arguments(A "" "NAME;FOLDER" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${A_FOLDER}/*")
  set(exclude_args)
  foreach(rel ${A_EXCLUDE})
    list(REMOVE_ITEM files "${A_FOLDER}/${rel}")
    list(APPEND exclude_args --exclude ${rel})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/asset_store_${A_NAME})
  # Removing a file leaves the others unchanged, so the list itself is an
  # input too (rewritten only when it changes).
  list(JOIN files "\n" file_list)
  file(CONFIGURE OUTPUT ${out}/files.txt CONTENT "${file_list}\n" @ONLY)
  set(outputs ${out}/${A_NAME}.cpp ${out}/${A_NAME}.S ${out}/${A_NAME}_streams.bin ${out}/${A_NAME}_text.bin)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND qn_asset_pack --folder ${A_FOLDER} --name ${A_NAME} --out ${out} ${exclude_args}
    DEPENDS qn_asset_pack ${files} ${out}/files.txt
    COMMENT "Packing ${A_FOLDER} into the asset store ${A_NAME}"
    VERBATIM)
  set_source_files_properties(${out}/${A_NAME}.S PROPERTIES
    OBJECT_DEPENDS "${out}/${A_NAME}_streams.bin;${out}/${A_NAME}_text.bin")
  add_library(${target} STATIC ${out}/${A_NAME}.cpp ${out}/${A_NAME}.S)
  qn_target(${target})
  target_link_libraries(${target} PUBLIC qn_builtin_assets)
  set_target_properties(${target} PROPERTIES QN_ASSET_FOLDER ${A_FOLDER} QN_ASSET_EXCLUDE "${A_EXCLUDE}")
endfunction()
