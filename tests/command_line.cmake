# The shared command line of the suite's programs, run on the built programs
# in both builds (tests/command_line_test.sh).
set(command_line_script ${CMAKE_CURRENT_LIST_DIR}/command_line_test.sh)
set(command_line_all "")
set(command_line_windows "")
set(command_line_help "")
foreach(program songsweep songsweep2 deckhand songsweep-cli stagehand-sim deckhand-practice-setup)
  if(TARGET ${program})
    list(APPEND command_line_all "${program}=$<TARGET_FILE:${program}>")
    if(NOT program STREQUAL deckhand-practice-setup)
      list(APPEND command_line_help "${program}=$<TARGET_FILE:${program}>")
    endif()
    if(program MATCHES "^(songsweep|songsweep2|deckhand)$")
      list(APPEND command_line_windows "${program}=$<TARGET_FILE:${program}>")
    endif()
  endif()
endforeach()

add_test(NAME command_line_version
  COMMAND ${command_line_script} version ${PROJECT_SOURCE_DIR}/packaging/changelog ${command_line_all})
add_test(NAME command_line_help COMMAND ${command_line_script} help ${command_line_help})
add_test(NAME command_line_no_display COMMAND ${command_line_script} no-display ${command_line_windows})
