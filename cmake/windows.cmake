# Dependencies of the Windows build (cross-compiled with mingw-w64, see
# mingw-w64-x86_64.cmake). Boost is header-only here: Boost.JSON and
# Boost.URL are compiled into the program from their own sources
# (src/support/boost_sources_windows.cpp). Cryptography comes from CNG,
# sockets from Winsock; everything is linked statically.
set(TARNWICK_BOOST_INCLUDE /usr/include CACHE PATH "Folder holding the boost header folder")

# The compiler must not see the build machine's /usr/include (glibc's
# headers would shadow the C runtime's), so Boost is reached through a
# folder that holds nothing but a link to it.
set(boost_only ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${boost_only})
file(CREATE_LINK ${TARNWICK_BOOST_INCLUDE}/boost ${boost_only}/boost SYMBOLIC)

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${boost_only})
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)
add_library(Boost::json INTERFACE IMPORTED)
add_library(Boost::url INTERFACE IMPORTED)

# Windows 10 APIs; NTDDI_VERSION exposes the pseudo console declarations.
add_library(tarnwick_windows_system INTERFACE)
target_compile_definitions(tarnwick_windows_system INTERFACE
  _WIN32_WINNT=0x0A00 NTDDI_VERSION=0x0A000006)
target_link_libraries(tarnwick_windows_system INTERFACE ws2_32 mswsock bcrypt ntdll shell32 advapi32)
# One executable without DLLs beside it: the C++ runtime, winpthreads and
# libgcc are linked in.
add_link_options(-static -static-libgcc -static-libstdc++)
# Boost.Asio and Beast objects outgrow the COFF section limit.
add_compile_options(-Wa,-mbig-obj)
# GCC 12 reports a false -Wrestrict inside libstdc++'s string concatenation
# at -O2 (GCC bug 105329); it names no fault of this program.
add_compile_options(-Wno-restrict)

if(TARNWICK_TESTS)
  # GoogleTest built from Debian's sources with this compiler.
  enable_language(C)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # (It names its targets GTest::gtest, GTest::gtest_main, GTest::gmock.)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
