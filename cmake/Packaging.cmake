# Desktop integration, manual pages and the Debian package.
set(GLIMBERRY_METAINFO_ID org.glimberry.glimberry)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/glimberry)
if(GLIMBERRY_APP)
  install(FILES data/glimberry.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES data/${GLIMBERRY_METAINFO_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES data/glimberry.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(png IN LISTS GLIMBERRY_ICON_PNGS)
    string(REGEX MATCH "[0-9]+\\.png$" size "${png}")
    string(REPLACE ".png" "" size "${size}")
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
      RENAME glimberry.png)
  endforeach()

  # Compressed as Debian wants them: best compression, no name or time stamp inside.
  find_program(GZIP gzip REQUIRED)
  set(gzipped)
  set(pages docs/glimberry.1 docs/glimberry-ctl.1)
  if(GLIMBERRY_STAND_IN)
    list(APPEND pages docs/zapi-sim.1)
  endif()
  foreach(source IN LISTS pages ITEMS data/changelog)
    get_filename_component(name ${source} NAME)
    set(out ${CMAKE_BINARY_DIR}/gz/${name}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gz
      COMMAND ${GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/${source} > ${out}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
    list(APPEND gzipped ${out})
    if(name STREQUAL "changelog")
      install(FILES ${out} DESTINATION ${doc_dir})
    else()
      install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
  endforeach()
  add_custom_target(glimberry_gzipped ALL DEPENDS ${gzipped})
  install(FILES data/copyright DESTINATION ${doc_dir})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME glimberry)
set(CPACK_PACKAGE_VENDOR "Glimberry developers")
set(CPACK_PACKAGE_CONTACT "Glimberry developers <maintainers@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Set the colour of a USB colour-LED lamp")
set(CPACK_PACKAGE_DESCRIPTION "Glimberry control is a small desktop program for the Mivra-Color
USB colour-LED lamps. Choose a lamp in the list and move the hue, saturation
and luminance sliders: the colour goes to both LEDs of the lamp at once, with
a preview in the window. A button stores the colour as the lamp's power-on
colour. The list follows lamps being plugged in and pulled out.
.
glimberry-ctl reads and sets the lamps' colours from scripts, through the
running program when one runs, else on its own; glimberry-ctl mqtt (a systemd
user unit) bridges them to an MQTT broker and Home Assistant.")
if(GLIMBERRY_STAND_IN)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "
.
This build carries a stand-in for the lamps' access library: a simulated USB
bus of virtual lamps, hubs and sensors, which the zapi-sim tool drives from a
second terminal.")
endif()
set(CPACK_PACKAGE_INSTALL_DIRECTORY glimberry)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(GLIMBERRY_STAND_IN)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/platform/zapi)
endif()
# The stand-in lives in a private folder that the dynamic linker's cache never lists: the
# package needs no ldconfig run.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug information stays in the build tree; the package carries what runs.
set(CPACK_STRIP_FILES ON)
include(CPack)
