# Runs at install time (cmake --install, or cpack's install into its staging
# folder), after the build has set LUMA_BINDIR, LUMA_DOCDIR, LUMA_MANDIR (each
# may start with ${CMAKE_INSTALL_PREFIX}), LUMA_MAN_PAGES, LUMA_SERVICE_IN,
# LUMA_TIMER, LUMA_SCREENSHOTS, LUMA_CHANGELOG and LUMA_WORK_ROOT.
#
# The manual pages and the rescan service name installed paths, which are
# known only now: a package installs under /usr whatever prefix the build
# folder was set up with. So they are filled in here, in a folder of this
# install's own (two installs may run at once), and installed from there.

string(CONFIGURE "${LUMA_BINDIR}" BINDIR)
string(CONFIGURE "${LUMA_DOCDIR}" DOCDIR)
string(CONFIGURE "${LUMA_MANDIR}" luma_mandir)
set(LUMA_UNIT_BINDIR "${BINDIR}")

string(MD5 luma_tag "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(luma_work "${LUMA_WORK_ROOT}/install-${luma_tag}")
# Only the screenshots that were taken; none at all leaves no folder.
foreach(shot ${LUMA_SCREENSHOTS})
  if(EXISTS "${shot}")
    file(INSTALL DESTINATION "${DOCDIR}/screenshots" TYPE FILE FILES "${shot}")
  endif()
endforeach()

file(REMOVE_RECURSE "${luma_work}")
file(MAKE_DIRECTORY "${luma_work}/man1" "${luma_work}/examples")

# -n keeps the time stamp out, so the same text compresses the same.
function(luma_gzip file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compressing ${file} failed")
  endif()
endfunction()

foreach(page ${LUMA_MAN_PAGES})
  get_filename_component(name "${page}" NAME)
  configure_file("${page}" "${luma_work}/man1/${name}" @ONLY)
  luma_gzip("${luma_work}/man1/${name}")
  file(INSTALL DESTINATION "${luma_mandir}/man1" TYPE FILE FILES "${luma_work}/man1/${name}.gz")
endforeach()

configure_file("${LUMA_CHANGELOG}" "${luma_work}/changelog" COPYONLY)
luma_gzip("${luma_work}/changelog")
file(INSTALL DESTINATION "${DOCDIR}" TYPE FILE FILES "${luma_work}/changelog.gz")

if(LUMA_SERVICE_IN)
  configure_file("${LUMA_SERVICE_IN}" "${luma_work}/examples/songsweep-rescan.service" @ONLY)
  # The watch service sits beside the nightly units it can replace.
  get_filename_component(luma_units "${LUMA_SERVICE_IN}" DIRECTORY)
  configure_file("${luma_units}/songsweep-watch.service.in" "${luma_work}/examples/songsweep-watch.service" @ONLY)
  file(INSTALL DESTINATION "${DOCDIR}/examples" TYPE FILE
       FILES "${luma_work}/examples/songsweep-rescan.service" "${LUMA_TIMER}"
             "${luma_work}/examples/songsweep-watch.service")
endif()

# Only the screenshots that were taken; none at all leaves no folder.
foreach(shot ${LUMA_SCREENSHOTS})
  if(EXISTS "${shot}")
    file(INSTALL DESTINATION "${DOCDIR}/screenshots" TYPE FILE FILES "${shot}")
  endif()
endforeach()

file(REMOVE_RECURSE "${luma_work}")
