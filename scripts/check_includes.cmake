# Fails when a module other than desktop and platform includes a GTK, GDK, WebKit, X11 or
# appindicator header: those libraries stay behind the desktop framework and the OS-service layer.
# Fails as well when code outside src/common/json.* calls the JSON library's parser itself: every
# reader goes through the common one, which bounds the nesting. Tests (*_test.cpp) parse their own
# fixtures and are not checked for that.
# Run as: cmake -DSOURCE_DIR=<repo> -P check_includes.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h")
set(found "")
set(parsers "")
foreach(source IN LISTS sources)
  if(NOT source MATCHES "^src/(desktop|platform)/")
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*<(gtk|gdk|webkit2|webkit|X11|libsoup|jsc|JavaScriptCore|libayatana-appindicator)/")
    if(lines)
      list(APPEND found "${source}: ${lines}")
    endif()
  endif()
  if(NOT source MATCHES "^src/common/json\\.(cpp|h)$" AND NOT source MATCHES "_test\\.cpp$")
    # Json::parse, OrderedJson::parse, nlohmann::json::sax_parse, basic_json<...>::accept, the binary
    # readers, and the "..."_json literal.
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX
      "(json|Json|basic_json[ \t]*<[^>]*>)[ \t]*::[ \t]*(parse|sax_parse|accept|from_cbor|from_msgpack|from_ubjson|from_bjdata|from_bson)[ \t]*\\(|\"_json([^A-Za-z0-9_]|$)")
    if(lines)
      list(APPEND parsers "${source}: ${lines}")
    endif()
  endif()
endforeach()
if(found)
  list(JOIN found "\n  " text)
  message(SEND_ERROR "GTK, WebKit or X11 headers outside src/desktop and src/platform:\n  ${text}")
endif()
if(parsers)
  list(JOIN parsers "\n  " text)
  message(SEND_ERROR "JSON library parse calls outside src/common/json (use parse_json, parse_json_ordered or parse_json_strict):\n  ${text}")
endif()
if(found OR parsers)
  message(FATAL_ERROR "include check failed")
endif()
message(STATUS "include check: no GTK, WebKit or X11 header outside src/desktop and src/platform, no JSON parse outside src/common/json")
