# Builds a tiny tree whose folders a and b include each other and expects the layout
# check to fail naming the cycle; the same tree without the back edge must pass, so a
# check that fails on everything does not count as catching the cycle.
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/src/main.cpp "#include \"a/one.hpp\"\nint main() {}\n")
file(WRITE ${WORK}/src/a/one.hpp "#pragma once\n#include \"b/two.hpp\"\n")
file(WRITE ${WORK}/src/a/one.cpp "#include \"a/one.hpp\"\n")
file(WRITE ${WORK}/src/b/two.hpp "#pragma once\n")
file(WRITE ${WORK}/src/b/two.cpp "#include \"b/two.hpp\"\n")

execute_process(COMMAND ${PYTHON} ${SCRIPT} ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the tree without a cycle was refused (${rc}):\n${out}${err}")
endif()

file(APPEND ${WORK}/src/b/two.cpp "#include \"a/one.hpp\"\n")
execute_process(COMMAND ${PYTHON} ${SCRIPT} ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "the cycle was not refused (${rc}):\n${out}${err}")
endif()
string(FIND "${err}" "folder include cycle: a -> b -> a" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the cycle is not named:\n${err}")
endif()
