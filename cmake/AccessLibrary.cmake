# The device access library under the API library: the stand-in built here (a simulated bus),
# or an installed library, by path (/opt/x/lib/libzapi.so) or by name (zapi), with the
# directory of its zapi.h in GLIMBERRY_ACCESS_INCLUDE_DIR.
set(GLIMBERRY_ACCESS_LIBRARY "stand-in" CACHE STRING
  "Device access library: stand-in, or an installed library's path or name")
set(GLIMBERRY_ACCESS_INCLUDE_DIR "" CACHE PATH
  "Directory of the installed access library's zapi.h (not for the stand-in)")
if(GLIMBERRY_ACCESS_LIBRARY STREQUAL "stand-in")
  set(GLIMBERRY_STAND_IN ON)
else()
  set(GLIMBERRY_STAND_IN OFF)
  if(IS_ABSOLUTE "${GLIMBERRY_ACCESS_LIBRARY}")
    set(access_library "${GLIMBERRY_ACCESS_LIBRARY}")
    if(NOT EXISTS "${access_library}")
      message(FATAL_ERROR "GLIMBERRY_ACCESS_LIBRARY: no file ${access_library}")
    endif()
  else()
    find_library(GLIMBERRY_ACCESS_LIBRARY_FILE NAMES "${GLIMBERRY_ACCESS_LIBRARY}")
    if(NOT GLIMBERRY_ACCESS_LIBRARY_FILE)
      message(FATAL_ERROR "GLIMBERRY_ACCESS_LIBRARY: no library named ${GLIMBERRY_ACCESS_LIBRARY} "
        "found (CMAKE_LIBRARY_PATH or CMAKE_PREFIX_PATH say where to look)")
    endif()
    set(access_library "${GLIMBERRY_ACCESS_LIBRARY_FILE}")
  endif()
  if(NOT GLIMBERRY_ACCESS_INCLUDE_DIR)
    get_filename_component(access_library_dir "${access_library}" DIRECTORY)
    find_path(GLIMBERRY_ACCESS_HEADER_DIR zapi.h
      HINTS "${access_library_dir}/../include" "${access_library_dir}/../../include")
    set(GLIMBERRY_ACCESS_INCLUDE_DIR "${GLIMBERRY_ACCESS_HEADER_DIR}")
  endif()
  if(NOT EXISTS "${GLIMBERRY_ACCESS_INCLUDE_DIR}/zapi.h")
    message(FATAL_ERROR "GLIMBERRY_ACCESS_INCLUDE_DIR: no zapi.h in '${GLIMBERRY_ACCESS_INCLUDE_DIR}'")
  endif()
  message(STATUS "Access library: ${access_library} (header in ${GLIMBERRY_ACCESS_INCLUDE_DIR})")
  add_library(zapi SHARED IMPORTED GLOBAL)
  set_target_properties(zapi PROPERTIES IMPORTED_LOCATION "${access_library}"
    INTERFACE_INCLUDE_DIRECTORIES "${GLIMBERRY_ACCESS_INCLUDE_DIR}")
  add_library(glimberry::zapi ALIAS zapi)
  # The tests, benchmarks, fuzzers and zapi-sim drive the simulated bus, which only the
  # stand-in has.
  foreach(part TESTS BENCH FUZZ)
    if(GLIMBERRY_${part})
      message(STATUS "GLIMBERRY_${part} needs the stand-in; left out")
      set(GLIMBERRY_${part} OFF)
    endif()
  endforeach()
endif()
