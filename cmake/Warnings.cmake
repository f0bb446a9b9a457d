# The project's own code builds clean under a strict warning set; CI's presets make the
# warnings errors. Each target of the project links glimberry::warnings PRIVATE, so the rules
# reach what the project compiles and nothing that merely links it. Headers of other
# libraries come in as system headers and stay quiet.
option(GLIMBERRY_WERROR "Treat the project's warnings as errors" OFF)
set(GLIMBERRY_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion)
add_library(glimberry_warnings INTERFACE)
add_library(glimberry::warnings ALIAS glimberry_warnings)
target_compile_options(glimberry_warnings INTERFACE
  "$<$<COMPILE_LANGUAGE:C,CXX>:${GLIMBERRY_WARNINGS}>"
  "$<$<BOOL:${GLIMBERRY_WERROR}>:-Werror>")

# The checkout's root, also for a build of a part of it from elsewhere.
get_filename_component(glimberry_source_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# Stops the configuration, naming each compiled target of the project below `directory`
# that does not link glimberry::warnings. Run it after the last target is defined.
# The objects Qt makes of a target's resources are Qt's, not the project's.
function(glimberry_check_warnings directory)
  set(missing)
  set(pending ${directory})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(qt_resource ${target} _qt_resource_name)
      if(qt_resource)
        continue()
      endif()
      get_target_property(links ${target} LINK_LIBRARIES)
      if(NOT "glimberry::warnings" IN_LIST links AND NOT "glimberry_warnings" IN_LIST links)
        file(RELATIVE_PATH where ${glimberry_source_root} ${dir}/CMakeLists.txt)
        list(APPEND missing "  ${target} (${type}, ${where})")
      endif()
    endforeach()
  endwhile()
  if(missing)
    list(JOIN missing "\n" names)
    message(FATAL_ERROR "These targets do not link glimberry::warnings (add "
      "`target_link_libraries(TARGET PRIVATE glimberry::warnings)`):\n${names}")
  endif()
endfunction()
