# What `cmake --install` puts in place, and the Debian package CPack makes of it
# (`cpack` in the build directory writes bbflash_VERSION_ARCH.deb).
include(GNUInstallDirs)

# The programs the package carries; a program that is not built in this
# configuration is left out.
set(BBFLASH_INSTALLED_PROGRAMS bbflash-sim)
foreach(program IN LISTS BBFLASH_INSTALLED_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Manual pages, compressed as Debian ships them (gzip -n: no name or time
# stamp, so the package is reproducible).
set(BBFLASH_MAN_PAGES man/bbflash-sim.1 man/bbflash-sim-machine.5)
if(TARGET bbflash)
  list(APPEND BBFLASH_MAN_PAGES man/bbflash.8)  # beside the program, in /usr/sbin
endif()
set(man_outputs)
foreach(page IN LISTS BBFLASH_MAN_PAGES)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  set(out ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/${page} > ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${page}
    COMMENT "Compressing the manual page ${name}")
  list(APPEND man_outputs ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(bbflash_man ALL DEPENDS ${man_outputs})

file(GLOB example_files ${PROJECT_SOURCE_DIR}/examples/*.toml ${PROJECT_SOURCE_DIR}/examples/*.bin
     ${PROJECT_SOURCE_DIR}/examples/*.rom ${PROJECT_SOURCE_DIR}/examples/*.expect)
install(FILES ${example_files} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")

# The package's changelog, as a native Debian package carries it.
set(BBFLASH_MAINTAINER_MAIL "maintainers@bbflash.dev")
configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(bbflash_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bbflash)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The bbflash developers")
set(CPACK_PACKAGE_CONTACT "The bbflash developers <${BBFLASH_MAINTAINER_MAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "video-BIOS updater for one OEM's graphics boards, with a simulated PC")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "bbflash writes the option-ROM image it carries into the flash ROM of the\n"
  "OEM's graphics board. bbflash-sim runs it on a simulated PC described by a\n"
  "machine file, to rehearse an update before touching hardware.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Dependencies from the shared libraries the programs use (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
