# Boost (header-only Asio and Beast), nghttp2 and the SHA-256 provider, for the native and the
# MinGW-w64 cross build alike.
if(CMAKE_CROSSCOMPILING AND WIN32)
  # Debian's Boost headers serve the cross build too; expose only the boost/ tree, never /usr/include.
  set(_boost_stage "${CMAKE_BINARY_DIR}/_deps/boost-include")
  file(MAKE_DIRECTORY "${_boost_stage}")
  if(NOT EXISTS "${_boost_stage}/boost")
    file(CREATE_LINK /usr/include/boost "${_boost_stage}/boost" SYMBOLIC)
  endif()
  add_library(tallowen_boost INTERFACE)
  target_include_directories(tallowen_boost SYSTEM INTERFACE "${_boost_stage}")
  target_compile_definitions(tallowen_boost INTERFACE
    _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(tallowen_boost INTERFACE ws2_32 mswsock)
  include(cmake/nghttp2_mingw.cmake)  # defines tallowen_nghttp2 from Debian's patched source
else()
  find_package(Boost 1.74 REQUIRED)
  add_library(tallowen_boost INTERFACE)
  target_link_libraries(tallowen_boost INTERFACE Boost::headers)
  target_compile_definitions(tallowen_boost INTERFACE BOOST_ASIO_NO_DEPRECATED)
  find_package(Threads REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  add_library(tallowen_nghttp2 INTERFACE)
  target_link_libraries(tallowen_nghttp2 INTERFACE PkgConfig::NGHTTP2)
  find_package(OpenSSL REQUIRED)
endif()
