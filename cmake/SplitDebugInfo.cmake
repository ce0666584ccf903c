# Run after linking a program or library (cmake -P, see quenda_split_debug_info
# in Quenda.cmake): moves its debug information into a file of its own,
# named by its GNU build-id as debuggers and Debian's debug packages look
# for it,
#
#   DEBUG_DIR/.build-id/XX/REST.debug   (XX the first two hexadecimal digits)
#
# and leaves the file itself without it, pointing at it by a debug link.
# DEBUG_DIR holds the one file of this target: the previous link's is
# removed first.
#
#   cmake -DFILE=... -DDEBUG_DIR=... -DOBJCOPY=... -DREADELF=... -P SplitDebugInfo.cmake
execute_process(COMMAND ${READELF} -n ${FILE} OUTPUT_VARIABLE notes RESULT_VARIABLE status)
string(REGEX MATCH "Build ID: ([0-9a-f]+)" found "${notes}")
if(NOT status EQUAL 0 OR NOT found)
  message(FATAL_ERROR "${FILE} has no GNU build-id")
endif()
set(id ${CMAKE_MATCH_1})
string(SUBSTRING ${id} 0 2 head)
string(SUBSTRING ${id} 2 -1 rest)
set(debug ${DEBUG_DIR}/.build-id/${head}/${rest}.debug)

file(REMOVE_RECURSE ${DEBUG_DIR})
file(MAKE_DIRECTORY ${DEBUG_DIR}/.build-id/${head})
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${FILE} ${debug} COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD ${debug} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND ${OBJCOPY} --strip-debug --add-gnu-debuglink=${debug} ${FILE}
  COMMAND_ERROR_IS_FATAL ANY)
