# The deckhand program itself, as a DJ starts it: under X (the test is
# skipped without a display), from an empty folder and with no client
# certificate anywhere, it logs in to the real bot simulator over SSL.
if(TARGET deckhand AND TARGET deckhand-practice-setup AND TARGET stagehand-sim)
  add_test(NAME deckhand_program_ssl_login
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/deckhand_ssl_login.sh full $<TARGET_FILE:deckhand>
            $<TARGET_FILE:deckhand-practice-setup> $<TARGET_FILE:stagehand-sim>)
  set_tests_properties(deckhand_program_ssl_login PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
