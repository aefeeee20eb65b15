# Installation of what belongs to no single program (manual pages, the
# nightly rescan units, the package's documents) and the Debian package of
# everything the build installs: `cpack -G DEB` in the build folder, or
# scripts/package.sh. Included last, so every program target is known here.
include(GNUInstallDirs)

# Manual pages, the changelog, the rescan units and the screenshots are
# filled in or picked and installed by install-extras.cmake at install time.
set(luma_man_pages "")
file(GLOB luma_man_sources ${PROJECT_SOURCE_DIR}/docs/man/*.[1-8])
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

set(luma_service_in "")
if(TARGET songsweep-cli)
  set(luma_service_in ${CMAKE_CURRENT_LIST_DIR}/songsweep-rescan.service.in)
endif()

# The screenshots the software-centre listings show (each program's
# *.metainfo.xml.in beside its desktop entry), as scripts/screenshots.sh took
# them into this build folder. scripts/package.sh takes them before it builds
# the package; a build without them installs none (and no empty folder).
set(luma_screenshots "")
foreach(program songsweep songsweep2 deckhand)
  if(TARGET ${program})
    get_target_property(dir ${program} SOURCE_DIR)
    file(GLOB listings ${dir}/*.metainfo.xml.in)
    foreach(listing ${listings})
      set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${listing})
      file(READ ${listing} text)
      string(REGEX MATCHALL "<image>[^<]*/([^</]+\\.png)</image>" images "${text}")
      foreach(image ${images})
        string(REGEX REPLACE ".*/([^</]+\\.png)</image>" "\\1" name "${image}")
        list(APPEND luma_screenshots ${CMAKE_BINARY_DIR}/screenshots/${name})
      endforeach()
    endforeach()
  endif()
endforeach()

install(CODE "
  set(LUMA_BINDIR [[${luma_install_BINDIR}]])
  set(LUMA_DOCDIR [[${luma_install_DOCDIR}]])
  set(LUMA_MANDIR [[${luma_install_MANDIR}]])
  set(LUMA_MAN_PAGES [[${luma_man_pages}]])
  set(LUMA_SERVICE_IN [[${luma_service_in}]])
  set(LUMA_TIMER [[${CMAKE_CURRENT_LIST_DIR}/songsweep-rescan.timer]])
  set(LUMA_SCREENSHOTS [[${luma_screenshots}]])
  set(LUMA_CHANGELOG [[${CMAKE_CURRENT_LIST_DIR}/changelog]])
  set(LUMA_WORK_ROOT [[${CMAKE_BINARY_DIR}/packaging]])
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-extras.cmake)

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
set(CPACK_PACKAGE_VERSION ${LUMA_VERSION})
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
protocol on the local machine.")
if(TARGET deckhand)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "
Deckhand is the DJ client: it logs in to the bot's remote-control port, takes
the live slot and shows the stream status and listeners' requests.")
endif()
string(APPEND CPACK_PACKAGE_DESCRIPTION "
.
Programs: ${luma_program_list}.")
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
