# Trust and resilience of the link to the bot: certificate pins, the
# reconnect delays and the options file they need beside the settings file.
add_library(deckhand_trust STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pinstore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reconnect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extra_options.cpp)
target_include_directories(deckhand_trust PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(deckhand_trust PUBLIC studio deckhand_core platform_sys)
