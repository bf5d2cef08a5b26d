# The json object check against small compiled trees: the spellings it must refuse and what it must
# let through. Each tree holds src/common/json.cpp (the one reader) and one source of the case.
# Run as: cmake -DCHECK=<check_json_objects.cmake> -DSOURCE_DIR=<repo> -DCXX=<compiler> -DWORK_DIR=<scratch folder>
#   -P check_json_objects_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")

set(head "#include <cstdint>\n#include <istream>\n#include <string>\n#include <type_traits>\n#include <vector>\n#include \"common/json.h\"\n")
set(reader "${head}namespace zuvo { Json read_it(const std::string& t) { return Json::parse(t, nullptr, false); } }\n")
set(names "")
set(compiles "")
# plant(<name> <path in the tree> <PASS or REFUSE> <code>): a tree of the one reader and the case.
function(plant name path want code)
  set(tree "${WORK_DIR}/${name}")
  file(WRITE "${tree}/src/common/json.cpp" "${reader}")
  file(WRITE "${tree}/${path}" "${head}${code}\n")
  file(WRITE "${tree}/compile_commands.json" "[
{
  \"directory\": \"${tree}\",
  \"command\": \"${CXX} -c src/common/json.cpp -o json.o -std=c++20\",
  \"file\": \"${tree}/src/common/json.cpp\"
},
{
  \"directory\": \"${tree}\",
  \"command\": \"${CXX} -c ${path} -o case.o -std=c++20\",
  \"file\": \"${tree}/${path}\"
}
]
")
  set("path_${name}" "${path}" PARENT_SCOPE)
  set("want_${name}" "${want}" PARENT_SCOPE)
  set(names ${names} ${name} PARENT_SCOPE)
  set(compiles ${compiles}
      COMMAND "${CXX}" -std=c++20 -O0 -I${SOURCE_DIR}/src -c "${tree}/src/common/json.cpp" -o "${tree}/json.o"
      COMMAND "${CXX}" -std=c++20 -O0 -I${SOURCE_DIR}/src -c "${tree}/${path}" -o "${tree}/case.o" PARENT_SCOPE)
endfunction()

plant(member_call src/lib/reader.cpp REFUSE "zuvo::Json read(const std::string& t) { zuvo::Json c; return c.parse(t); }")
plant(decltype src/lib/reader.cpp REFUSE "zuvo::Json read(const std::string& t) { zuvo::Json c; return decltype(c)::parse(t); }")
plant(value_type src/ollama/reader.cpp REFUSE "zuvo::Json read(const std::string& t) { return zuvo::Json::value_type::parse(t); }")
plant(type_identity src/models/reader.cpp REFUSE
      "zuvo::OrderedJson read(const std::string& t) { return std::type_identity_t<zuvo::OrderedJson>::parse(t); }")
plant(stream src/lib/stream.cpp REFUSE "void read(std::istream& in, nlohmann::json& v) { in >> v; }")
plant(accept src/lib/accept.cpp REFUSE "bool read(const std::string& t) { return zuvo::OrderedJson::accept(t); }")
plant(binary src/lib/cbor.cpp REFUSE "zuvo::Json read(const std::vector<std::uint8_t>& b) { return zuvo::Json::from_cbor(b); }")
plant(literal src/lib/literal.cpp REFUSE "using namespace nlohmann::literals;\nzuvo::Json read() { return R\"({\"a\":1})\"_json; }")
plant(own_reader src/lib/reader.cpp PASS
      "bool read(std::string_view t) { auto e = nlohmann::json::parse_event_t::key; return zuvo::parse_json_ordered(t).ok() && e == e; }")
plant(building src/lib/writer.cpp PASS
      "std::string write() { zuvo::OrderedJson j = {{\"a\", 1}}; j[\"b\"].push_back(2); zuvo::Json k = j.value(\"a\", 0); return zuvo::dump(j) + k.dump(); }")
plant(unit_test src/lib/reader_test.cpp PASS "zuvo::Json read(const std::string& t) { zuvo::Json c; return c.parse(t); }")

# Every source is compiled at once: the commands of one execute_process run side by side.
execute_process(${compiles} RESULTS_VARIABLE codes ERROR_VARIABLE err)
foreach(code IN LISTS codes)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "a case did not compile (${codes}):\n${err}")
  endif()
endforeach()

set(failures "")
foreach(name IN LISTS names)
  set(path "${path_${name}}")
  set(want "${want_${name}}")
  set(tree "${WORK_DIR}/${name}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${tree} -DCOMMANDS=${tree}/compile_commands.json -P "${CHECK}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(want STREQUAL "PASS")
    if(NOT rc EQUAL 0)
      list(APPEND failures "${name}: refused:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    list(APPEND failures "${name}: let through")
  else()
    string(FIND "${err}" "JSON library parser compiled outside src/common/json.cpp" said)
    string(FIND "${err}" "${path}: detail::" named)
    if(said EQUAL -1 OR named EQUAL -1)
      list(APPEND failures "${name}: refused without naming ${path} and what it holds:\n${err}")
    endif()
  endif()
endforeach()

# Without the parser in the one reader's object the check cannot tell anything apart: it fails.
set(tree "${WORK_DIR}/building")
file(WRITE "${tree}/src/common/json.cpp" "${head}\n")
execute_process(COMMAND "${CXX}" -std=c++20 -O0 -I${SOURCE_DIR}/src -c "${tree}/src/common/json.cpp" -o "${tree}/json.o")
execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${tree} -DCOMMANDS=${tree}/compile_commands.json -P "${CHECK}"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
string(FIND "${err}" "no parser symbol found in src/common/json.cpp" said)
if(rc EQUAL 0 OR said EQUAL -1)
  list(APPEND failures "no parser in the reader: not refused as it should be:\n${err}")
endif()
# An object that was never built is an error, not a pass.
file(REMOVE "${WORK_DIR}/member_call/case.o")
execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${WORK_DIR}/member_call -DCOMMANDS=${WORK_DIR}/member_call/compile_commands.json
                -P "${CHECK}" RESULT_VARIABLE rc ERROR_VARIABLE err)
string(FIND "${err}" "src/lib/reader.cpp is not built" said)
if(rc EQUAL 0 OR said EQUAL -1)
  list(APPEND failures "a missing object: not refused as it should be:\n${err}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "json object check refuses and lets through as it should")
