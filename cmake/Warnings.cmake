# The project's own code builds clean under a strict warning set; CI's presets make the
# warnings errors. Headers of other libraries come in as system headers and stay quiet.
option(GLIMBERRY_WERROR "Treat the project's warnings as errors" OFF)
set(GLIMBERRY_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion)
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${GLIMBERRY_WARNINGS}>")
if(GLIMBERRY_WERROR)
  add_compile_options(-Werror)
endif()
