# The link guard: certificate pins and the reconnect wired into Deckhand's
# network thread (plain C++, tested without a display) and its dialogs.
if(TARGET deckhand_net)
  target_sources(deckhand_net PRIVATE ${CMAKE_CURRENT_LIST_DIR}/link_guard.cpp)
  target_link_libraries(deckhand_net PUBLIC deckhand_trust)
endif()
if(TARGET deckhand_ui)
  target_sources(deckhand_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/link_guard_ui.cpp)
endif()
