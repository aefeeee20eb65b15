# The socket library with its SSL layer and compressed framing.
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
file(GLOB quill_sockets_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/sockets3*.cpp)
add_library(quill_sockets STATIC ${quill_sockets_sources})
target_include_directories(quill_sockets PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(quill_sockets PUBLIC quill_support platform_net OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
set_target_properties(quill_sockets PROPERTIES POSITION_INDEPENDENT_CODE ON)
