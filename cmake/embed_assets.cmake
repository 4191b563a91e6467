# Turns every file under a folder into a table of Asset records compiled into the program.
#
#   vidmora_embed_assets(TARGET <library> DIR <folder> PREFIX <path prefix>
#                        FUNCTION <qualified function name>)
#
# The generated source defines `std::span<const vidmora::Asset> FUNCTION()`, each path
# being PREFIX/<path under DIR>. The file list is globbed with CONFIGURE_DEPENDS, so adding or
# renaming a file (hashed asset names change with every page build) re-runs the configure
# step, and any content change regenerates the table.

set(VIDMORA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_assets_generate.cmake)

function(vidmora_embed_assets)
  cmake_parse_arguments(EMBED "" "TARGET;DIR;PREFIX;FUNCTION" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${EMBED_TARGET}_table.cpp)
  if(EXISTS ${EMBED_DIR})
    file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${EMBED_DIR}/*)
  else()
    set(files "")
    # Watch the parent so the folder's appearance triggers a fresh configure.
    get_filename_component(parent ${EMBED_DIR} DIRECTORY)
    file(GLOB watch CONFIGURE_DEPENDS ${parent}/*)
  endif()
  list(SORT files)
  if(NOT files)
    message(WARNING "${EMBED_DIR} is missing or empty: ${EMBED_TARGET} will hold no files "
                    "(build the page first to embed it)")
  endif()
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${EMBED_TARGET}_files.txt)
  file(WRITE ${list_file}.tmp "${files}")
  file(COPY_FILE ${list_file}.tmp ${list_file} ONLY_IF_DIFFERENT)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${EMBED_DIR} -DPREFIX=${EMBED_PREFIX}
            -DFUNCTION=${EMBED_FUNCTION} -DLIST=${list_file} -DOUT=${out}
            -P ${VIDMORA_EMBED_SCRIPT}
    DEPENDS ${files} ${list_file} ${VIDMORA_EMBED_SCRIPT}
    COMMENT "Embedding ${EMBED_DIR} into ${EMBED_TARGET}"
    VERBATIM)
  add_library(${EMBED_TARGET} STATIC ${out})
  target_link_libraries(${EMBED_TARGET} PUBLIC vidmora_base)
endfunction()
