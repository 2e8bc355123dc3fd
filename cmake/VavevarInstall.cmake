# Installing the library as a package: the shared library with its SONAME links, the public
# header, a pkg-config file and a CMake package with the exported target vavevar::vavevar.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VAVEVAR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vavevar)

install(TARGETS vavevar EXPORT vavevarTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT vavevarTargets NAMESPACE vavevar:: DESTINATION ${VAVEVAR_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vavevarConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/vavevarConfig.cmake
                              INSTALL_DESTINATION ${VAVEVAR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vavevarConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vavevarConfig.cmake
              ${PROJECT_BINARY_DIR}/vavevarConfigVersion.cmake
        DESTINATION ${VAVEVAR_CMAKE_DIR})

# pkg-config paths are written relative to the prefix, so that a tree installed elsewhere
# (cmake --install --prefix) is found where it lies.
file(RELATIVE_PATH VAVEVAR_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH VAVEVAR_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH VAVEVAR_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/vavevar.pc.in ${PROJECT_BINARY_DIR}/vavevar.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vavevar.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
