# Compiles bind_rejects.cpp, which must fail with each of the texts below.
execute_process(
  COMMAND ${COMPILER} -std=c++20 -fsyntax-only -I${SOURCE_DIR} ${SOURCE_DIR}/tests/webview/bind_rejects.cpp
  RESULT_VARIABLE rc ERROR_VARIABLE out OUTPUT_VARIABLE out2)
if(rc EQUAL 0)
  message(FATAL_ERROR "bind_rejects.cpp compiled")
endif()
foreach(text "only functions can be bound" "function may only return a value or a value\\+error"
             "second return value must be an error")
  if(NOT out MATCHES "static assertion failed: ${text}")
    message(FATAL_ERROR "no \"${text}\" in:\n${out}")
  endif()
endforeach()
