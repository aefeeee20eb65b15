# Trust and resilience of the link to the bot: certificate pins, the
# reconnect delays, the options file they need beside the settings file, and
# the client certificate that lets Deckhand offer SSL.
add_library(deckhand_trust STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pinstore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reconnect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extra_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_cert.cpp)
target_include_directories(deckhand_trust PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(deckhand_trust PUBLIC studio deckhand_core platform_sys)
