# Fails when a module other than desktop and platform includes a GTK, GDK, WebKit, X11 or
# appindicator header: those libraries stay behind the desktop framework and the OS-service layer.
# Run as: cmake -DSOURCE_DIR=<repo> -P check_includes.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h")
# FIXME: the Hold-Y key tap still opens its own X connection; it goes once the X11 keyboard
# component in desktop/ serves it.
set(allowed "src/hotkey/x11_key_tap.cpp")
set(found "")
foreach(source IN LISTS sources)
  if(source MATCHES "^src/(desktop|platform)/" OR source IN_LIST allowed)
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*<(gtk|gdk|webkit2|webkit|X11|libsoup|jsc|JavaScriptCore|libayatana-appindicator)/")
  if(lines)
    list(APPEND found "${source}: ${lines}")
  endif()
endforeach()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "GTK, WebKit or X11 headers outside src/desktop and src/platform:\n  ${text}")
endif()
message(STATUS "include check: no GTK, WebKit or X11 header outside src/desktop and src/platform")
