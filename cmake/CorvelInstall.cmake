# Installs the library, its headers, a CMake package (Corvel::Corvel) and a
# pkg-config file. The Qt 6 build's names carry CORVEL_SUFFIX ("-qt6"), so
# both builds can share one prefix.
include(CMakePackageConfigHelpers)

set(corvelPackage Corvel${CORVEL_SUFFIX})
set(corvelPackageDir ${CMAKE_INSTALL_LIBDIR}/cmake/${corvelPackage})

install(TARGETS Corvel EXPORT CorvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/Corvel.h ${CMAKE_CURRENT_SOURCE_DIR}/SingleInstance.h
  ${CMAKE_CURRENT_BINARY_DIR}/CorvelVersion.h
  DESTINATION ${corvelIncludeDir})
install(EXPORT CorvelTargets NAMESPACE Corvel:: FILE CorvelTargets.cmake
  DESTINATION ${corvelPackageDir})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/CorvelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/${corvelPackage}Config.cmake
  INSTALL_DESTINATION ${corvelPackageDir})
# 0.x: only the same minor version is compatible; from 1.0, the same major.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(corvelCompatibility SameMinorVersion)
else()
  set(corvelCompatibility SameMajorVersion)
endif()
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${corvelPackage}ConfigVersion.cmake
  COMPATIBILITY ${corvelCompatibility})
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/${corvelPackage}Config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/${corvelPackage}ConfigVersion.cmake
  DESTINATION ${corvelPackageDir})

# Relative to the file's own place, so that `cmake --install --prefix` works.
file(RELATIVE_PATH corvelPcToPrefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" corvelPcToPrefix ${corvelPcToPrefix})
string(TOLOWER ${corvelPackage} corvelPcName)
configure_file(${PROJECT_SOURCE_DIR}/cmake/corvel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${corvelPcName}.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${corvelPcName}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
