# Installing the libraries as a package: the filter's and the codec interface's shared libraries
# with their SONAME links, the public headers, a pkg-config file for each and a CMake package
# with the exported targets vavevar::vavevar and vavevar::vavevar_codec.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VAVEVAR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vavevar)

install(TARGETS vavevar vavevar_codec EXPORT vavevarTargets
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
foreach(pc vavevar vavevar_codec)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
