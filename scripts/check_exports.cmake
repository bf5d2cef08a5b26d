# Fails when the executable exports the shared_ptr control block's member functions. Linked with
# --export-dynamic (GModule asks for it), the executable's copies then stand in for those of every
# library: JavaScriptCore, built without RTTI, releases its own shared_ptrs through our sanitized
# copies, and UndefinedBehaviorSanitizer reports its control blocks as "invalid vptr".
# Run as: cmake -DNM=<nm> -DPROGRAM=<executable> -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${NM}" -D --defined-only "${PROGRAM}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "[^\n ]*_ZNK?St16_Sp_counted_baseI[^\n ]*" found "${symbols}")
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "${PROGRAM} exports the shared_ptr control block's members:\n  ${text}")
endif()
