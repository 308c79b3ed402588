# Builds TARGET in BUILD_DIR. EXPECT=OK: the build must succeed. EXPECT=MISSING:
# it must fail because HEADER cannot be found, and for no other reason.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(out "${out}${err}")
if(EXPECT STREQUAL "OK")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${HEADER} should compile here:\n${out}")
  endif()
  return()
endif()
if(result EQUAL 0)
  message(FATAL_ERROR "${HEADER} is visible to a layer that does not link its owner")
endif()
string(FIND "${out}" "${HEADER}: No such file or directory" gcc_missing)
string(FIND "${out}" "'${HEADER}' file not found" clang_missing)
if(gcc_missing EQUAL -1 AND clang_missing EQUAL -1)
  message(FATAL_ERROR "the build failed, but not for the missing ${HEADER}:\n${out}")
endif()
