# Fails when a module other than desktop and platform includes a GTK, GDK, WebKit, X11 or
# appindicator header: those libraries stay behind the desktop framework and the OS-service layer.
# Fails as well when code outside src/common/json.* calls the JSON library's parser itself, or gives
# the library's types another name: every reader goes through the common one, which bounds the
# nesting. Tests (*_test.cpp) parse their own fixtures and are not checked for that. This reads the
# text only, as a quick first line that needs no build: other spellings (c.parse(...),
# decltype(c)::parse, in >> v) pass it, and scripts/check_json_objects.cmake, over the compiled
# objects, is what holds the rule.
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
    # readers, called or taken as &Json::parse, and the "..."_json literal. The library's types go by
    # these names only: another name for one of them is refused as well.
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX
      "(^|[^A-Za-z0-9_])(json|ordered_json|Json|OrderedJson|basic_json[ \t]*<[^>]*>)[ \t]*::[ \t]*(parse|sax_parse|accept|from_cbor|from_msgpack|from_ubjson|from_bjdata|from_bson)([^A-Za-z0-9_]|$)|\"_json([^A-Za-z0-9_]|$)")
    # (a regular expression of CMake holds at most nine groups)
    set(type "(nlohmann[ \t]*::[ \t]*(json|ordered_json|basic_json)|(zuvo[ \t]*::[ \t]*)?(Ordered)?Json)[ \t]*(<[^>]*>)?")
    foreach(alias IN ITEMS "using[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*(::)?[ \t]*${type}[ \t]*(;|$)"
                           "typedef[ \t]+(::)?[ \t]*${type}[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*(;|$)"
                           "namespace[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*(::)?[ \t]*nlohmann")
      file(STRINGS "${SOURCE_DIR}/${source}" aliases REGEX "${alias}")
      list(APPEND lines ${aliases})
    endforeach()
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
  message(SEND_ERROR "JSON library parse calls outside src/common/json, or other names for its types (use parse_json, parse_json_ordered or parse_json_strict, and Json or OrderedJson):\n  ${text}")
endif()
if(found OR parsers)
  message(FATAL_ERROR "include check failed")
endif()
message(STATUS "include check: no GTK, WebKit or X11 header outside src/desktop and src/platform, no JSON parse outside src/common/json")
