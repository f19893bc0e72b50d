# Writes the manual page from the built executable's command table:
#   cmake -DBIN=path/to/orlundy-sorvane -DOUT=path/to/orlundy-sorvane.1 -P manual.cmake
execute_process(COMMAND "${BIN}" --state-dir "${OUT}.unused" help --man
  OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "manual page not generated: ${rc}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
