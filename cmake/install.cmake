# cmake --install: the library, the public headers, a CMake package
# (find_package(oryn) gives the imported target oryn::oryn) and a pkg-config
# file (oryn.pc), all with the project's version.
include(CMakePackageConfigHelpers)

set(ORYN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/oryn)
set_target_properties(oryn-x64 PROPERTIES EXPORT_NAME oryn)

install(TARGETS oryn-x64 EXPORT oryn-targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The headers of the library configuration only: the self-check and fuzz
# options headers belong to the stack's own test programs.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/oryn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h" PATTERN "selfcheck.h" EXCLUDE PATTERN "fuzz.h" EXCLUDE)
install(EXPORT oryn-targets NAMESPACE oryn:: FILE oryn-targets.cmake DESTINATION ${ORYN_CMAKE_DIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/oryn-config.cmake.in
                              ${CMAKE_BINARY_DIR}/oryn-config.cmake INSTALL_DESTINATION ${ORYN_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/oryn-config-version.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/oryn-config.cmake ${CMAKE_BINARY_DIR}/oryn-config-version.cmake
        DESTINATION ${ORYN_CMAKE_DIR})

# Relocatable: the prefix is found from where oryn.pc lies (${pcfiledir}),
# so an install moved or copied elsewhere keeps working.
file(RELATIVE_PATH ORYN_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ORYN_PC_TO_PREFIX "${ORYN_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/oryn.pc.in ${CMAKE_BINARY_DIR}/oryn.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/oryn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
