# SPDX-License-Identifier: BSD-2-Clause
# What `cmake --install BUILD --prefix PREFIX` puts where:
#   bin/orvane-host, bin/apegen             the programs
#   lib/orvane/Input/tavrel.so              where the host looks for input plug-ins
#   include/orvane/plugin.h                 the host's interface, for plug-in authors
#   include/tavrel/tavrel.h                 the plug-in's operations, for hosts and tools
#   lib/pkgconfig/orvane.pc                 its flags, and where plug-ins go
#   share/man/man1/orvane-host.1, apegen.1  made from each program's --help
install(TARGETS orvane-host apegen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tavrel LIBRARY DESTINATION ${TAVREL_INPUT_PLUGIN_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/orvane ${CMAKE_SOURCE_DIR}/include/tavrel
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

file(RELATIVE_PATH TAVREL_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
# No trailing slash, or every path built on it carries "//".
string(REGEX REPLACE "/+$" "" TAVREL_PREFIX_FROM_PCDIR "${TAVREL_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/orvane.pc.in ${CMAKE_BINARY_DIR}/orvane.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Manual pages from --help and --version, where help2man is there (Debian's
# help2man package; scripts/setup.sh installs it).
find_program(HELP2MAN help2man)
set(orvane-host_summary "the Orvane host stand-in: Monkey's Audio files probed, described, played, decoded, verified, tagged and converted through the tavrel plug-in")
set(apegen_summary "write Monkey's Audio files from made-up signals or a WAV file")
if(HELP2MAN)
  set(man_pages)
  # orvane-host's page holds every verb's help too.
  set(orvane-host_help --help-all)
  set(apegen_help --help)
  foreach(program orvane-host apegen)
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --help-option=${${program}_help}
        --name=${${program}_summary} --output=${page} $<TARGET_FILE:${program}>
      DEPENDS ${program}
      COMMENT "help2man ${program}"
      VERBATIM)
    list(APPEND man_pages ${page})
  endforeach()
  add_custom_target(man ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no manual pages")
endif()
