# What `cmake --install` puts into a prefix: the shared library, the public
# C headers, a pkg-config file and a CMake package config whose imported
# target Kestrilon::quelta_kestrilon carries the include directory.
include(CMakePackageConfigHelpers)

set(KESTRILON_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrilon)

install(TARGETS quelta_kestrilon EXPORT KestrilonTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
          NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)

# Every public header: the codec's, the group-photo API's and what they include.
file(GLOB kestrilon_public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${kestrilon_public_headers}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

install(EXPORT KestrilonTargets NAMESPACE Kestrilon::
  DESTINATION ${KESTRILON_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KestrilonConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KestrilonConfig.cmake
  INSTALL_DESTINATION ${KESTRILON_CMAKE_DIR})
# The major version is the compatibility line, as for the SONAME.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestrilonConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KestrilonConfig.cmake
              ${PROJECT_BINARY_DIR}/KestrilonConfigVersion.cmake
  DESTINATION ${KESTRILON_CMAKE_DIR} COMPONENT Development)

# The pkg-config file finds the prefix from its own place, so the tree also
# works when installed with `cmake --install --prefix` somewhere else than
# the configured prefix.
set(kestrilon_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KESTRILON_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH kestrilon_pc_up /${kestrilon_pc_dir} /)
  string(REGEX REPLACE "/$" "" kestrilon_pc_up "${kestrilon_pc_up}")
  set(KESTRILON_PC_PREFIX "\${pcfiledir}/${kestrilon_pc_up}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KESTRILON_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KESTRILON_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quelta_kestrilon.pc.in
  ${PROJECT_BINARY_DIR}/quelta_kestrilon.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quelta_kestrilon.pc
  DESTINATION ${kestrilon_pc_dir} COMPONENT Development)
