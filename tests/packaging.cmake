# Installation and Debian package checks: the build is installed into a
# staging folder of its own (never into the system) and checked with the
# distribution's tools (desktop-file-validate, man, systemd-analyze, cpack,
# dpkg-deb, lintian). They need every program built, as after a full build.
# A package of sanitizer binaries means nothing, so the sanitizer build has
# none of them.
if(NOT LUMA_SANITIZE)
  set(packaging_script ${CMAKE_CURRENT_LIST_DIR}/packaging_test.sh)
  set(packaging_stage ${CMAKE_CURRENT_BINARY_DIR}/packaging-stage)

  # The programs a user runs; each must be installed.
  set(packaging_programs "")
  foreach(program songsweep songsweep2 deckhand songsweep-cli stagehand-sim)
    if(TARGET ${program})
      list(APPEND packaging_programs ${program})
    endif()
  endforeach()

  add_test(NAME packaging_stage
    COMMAND ${packaging_script} stage ${CMAKE_BINARY_DIR} ${packaging_stage})
  set_tests_properties(packaging_stage PROPERTIES FIXTURES_SETUP packaging_staged
    RESOURCE_LOCK packaging_install)

  add_test(NAME packaging_programs
    COMMAND ${packaging_script} programs ${packaging_stage} ${packaging_programs})
  add_test(NAME packaging_desktop_entries COMMAND ${packaging_script} desktop ${packaging_stage})
  add_test(NAME packaging_metainfo COMMAND ${packaging_script} metainfo ${packaging_stage}
    ${LUMA_VERSION} ${PROJECT_SOURCE_DIR}/scripts/screenshots.sh)
  add_test(NAME packaging_man_pages COMMAND ${packaging_script} man ${packaging_stage})
  add_test(NAME packaging_rescan_units COMMAND ${packaging_script} units ${packaging_stage})
  # cpack installs the build again, so it takes the install lock too.
  add_test(NAME packaging_deb COMMAND ${packaging_script} deb ${CMAKE_BINARY_DIR} ${packaging_stage})
  set_tests_properties(packaging_deb PROPERTIES RESOURCE_LOCK packaging_install TIMEOUT 900)
  set_tests_properties(packaging_programs packaging_desktop_entries packaging_metainfo packaging_man_pages
    packaging_rescan_units packaging_deb PROPERTIES FIXTURES_REQUIRED packaging_staged)

  # The installed deckhand logs in over SSL from a folder of its own (under X;
  # skipped without a display).
  if(TARGET deckhand AND TARGET deckhand-practice-setup AND TARGET stagehand-sim)
    add_test(NAME packaging_deckhand_ssl_login
      COMMAND ${packaging_script} login ${packaging_stage} $<TARGET_FILE:deckhand-practice-setup>)
    set_tests_properties(packaging_deckhand_ssl_login PROPERTIES FIXTURES_REQUIRED packaging_staged
      SKIP_RETURN_CODE 77 TIMEOUT 300 RUN_SERIAL TRUE)
  endif()
endif()
