# Installation of what belongs to no single program (manual pages, the
# nightly rescan units, the package's documents) and the Debian package of
# everything the build installs: `cpack -G DEB` in the build folder, or
# scripts/package.sh. Included last, so every program target is known here.
include(GNUInstallDirs)

set(LUMA_PACKAGE_VERSION "0.1.0" CACHE STRING "Version of the Debian package")
set(LUMA_PACKAGE_MAINTAINER "Lumacast developers <lumacast@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

# Manual pages and the systemd units name installed paths (the program, the
# unit examples). Those are known only at install time: a package installs
# under /usr whatever prefix the build folder was set up with. So they are
# filled in and compressed then, in a folder of that install's own, and
# installed from there.
set(luma_man_pages "")
file(GLOB luma_man_sources ${CMAKE_CURRENT_LIST_DIR}/../docs/man/*.[1-8])
list(SORT luma_man_sources)
foreach(page ${luma_man_sources})
  # A page is installed with its program only.
  get_filename_component(program ${page} NAME_WLE)
  if(TARGET ${program})
    list(APPEND luma_man_pages ${page})
  endif()
endforeach()

foreach(dir BINDIR DOCDIR MANDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(luma_install_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(luma_install_${dir} "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()

if(TARGET songsweep-cli)
  set(luma_units_in ${CMAKE_CURRENT_LIST_DIR}/songsweep-rescan.service.in)
else()
  set(luma_units_in "")
endif()

install(CODE "
  set(BINDIR \"${luma_install_BINDIR}\")
  set(DOCDIR \"${luma_install_DOCDIR}\")
  set(LUMA_UNIT_BINDIR \"\${BINDIR}\")
  string(MD5 luma_tag \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
  set(luma_work \"${CMAKE_BINARY_DIR}/packaging/install-\${luma_tag}\")
  file(REMOVE_RECURSE \"\${luma_work}\")
  file(MAKE_DIRECTORY \"\${luma_work}/man1\" \"\${luma_work}/examples\")
  foreach(page ${luma_man_pages})
    get_filename_component(name \"\${page}\" NAME)
    configure_file(\"\${page}\" \"\${luma_work}/man1/\${name}\" @ONLY)
    # -n keeps the time stamp out, so the same page compresses the same.
    execute_process(COMMAND gzip -9nf \"\${luma_work}/man1/\${name}\" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"compressing the manual page \${name} failed\")
    endif()
    file(INSTALL DESTINATION \"${luma_install_MANDIR}/man1\" TYPE FILE
         FILES \"\${luma_work}/man1/\${name}.gz\")
  endforeach()
  if(NOT \"${luma_units_in}\" STREQUAL \"\")
    configure_file(\"${luma_units_in}\" \"\${luma_work}/examples/songsweep-rescan.service\" @ONLY)
    file(INSTALL DESTINATION \"\${DOCDIR}/examples\" TYPE FILE
         FILES \"\${luma_work}/examples/songsweep-rescan.service\"
               \"${CMAKE_CURRENT_LIST_DIR}/songsweep-rescan.timer\")
  endif()
  file(REMOVE_RECURSE \"\${luma_work}\")
")

install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package.
set(luma_programs "")
foreach(program songsweep songsweep2 deckhand songsweep-cli stagehand-sim)
  if(TARGET ${program})
    list(APPEND luma_programs ${program})
  endif()
endforeach()
list(JOIN luma_programs ", " luma_program_list)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumacast)
set(CPACK_PACKAGE_VENDOR "Lumacast")
set(CPACK_PACKAGE_VERSION ${LUMA_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${LUMA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop tools for an internet radio station run by a chat bot")
set(CPACK_PACKAGE_DESCRIPTION
"Tools for people who run an internet radio station that a chat bot drives:
the bot plays music, takes listeners' song requests and hands the stream to
live DJs.
.
Songsweep and Songsweep2 (a window and a compact dialog) and songsweep-cli
(for scheduled rescans, with a systemd user timer as an example) scan up to
three music folders into the music database the bot uses for requests.
stagehand-sim is a practice bot that serves the DJ client's remote-control
protocol on the local machine.
.
Programs: ${luma_program_list}.")
if(TARGET deckhand)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "
.
Deckhand is the DJ client: it logs in to the bot's remote-control port, takes
the live slot and shows the stream status and listeners' requests.")
endif()
# The DEB generator installs with this prefix into a staging DESTDIR, so the
# paths filled in above are the package's.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime dependencies are read off the installed programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
