# Installing the DLL as a library: the DLL, its import library, the .def file, the header, a CMake
# package with an imported target, and a ZIP of all that (cpack).
include(CMakePackageConfigHelpers)
set(kdwb_package_dir lib/cmake/KorvanelDaemonWindowsBridge)

install(TARGETS Korvanel-Daemon-Windows-Bridge EXPORT KorvanelDaemonWindowsBridgeTargets
  RUNTIME DESTINATION bin
  ARCHIVE DESTINATION lib)
install(FILES include/korvanel_daemon_windows_bridge.h DESTINATION include)
# For toolchains that make their own import library from it.
install(FILES src/exports.def DESTINATION lib RENAME Korvanel-Daemon-Windows-Bridge.def)
install(FILES README.md LICENSE THIRD_PARTY_NOTICES.md CHANGELOG.md DESTINATION .)
# The toolchain files that the package names when it refuses a consumer configured for another
# system, for a consumer that cross-compiles as this project does.
install(FILES cmake/mingw-w64-x86_64.cmake cmake/clang-mingw-w64-x86_64.cmake DESTINATION ${kdwb_package_dir}/toolchains)

# The DLL's debug file beside it, which the package's config offers a consumer to copy along.
if(KDWB_PDB OR MSVC)
  set(KDWB_DEBUG_FILE Korvanel-Daemon-Windows-Bridge.pdb)
else()
  set(KDWB_DEBUG_FILE Korvanel-Daemon-Windows-Bridge.dll.debug)
endif()
if(KDWB_PDB AND CMAKE_OBJCOPY)
  # The installed DLL ships with its PDB beside it and without the DWARF that the build tree's copy
  # keeps for gdb.
  install(FILES $<TARGET_FILE_DIR:Korvanel-Daemon-Windows-Bridge>/Korvanel-Daemon-Windows-Bridge.pdb DESTINATION bin
    CONFIGURATIONS Debug RelWithDebInfo)
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/$<TARGET_FILE_NAME:Korvanel-Daemon-Windows-Bridge>\" COMMAND_ERROR_IS_FATAL ANY)")
elseif(MINGW AND CMAKE_OBJCOPY)
  # The installed DLL ships without its debug information, which goes into a file beside it.
  install(CODE "set(kdwb_objcopy \"${CMAKE_OBJCOPY}\")\nset(kdwb_dll \"$<TARGET_FILE_NAME:Korvanel-Daemon-Windows-Bridge>\")")
  install(SCRIPT cmake/split_debug_info.cmake)
elseif(MSVC)
  install(FILES $<TARGET_PDB_FILE:Korvanel-Daemon-Windows-Bridge> DESTINATION bin OPTIONAL)
endif()

install(EXPORT KorvanelDaemonWindowsBridgeTargets
  NAMESPACE KorvanelDaemonWindowsBridge::
  DESTINATION ${kdwb_package_dir})
configure_package_config_file(cmake/KorvanelDaemonWindowsBridgeConfig.cmake.in
  ${CMAKE_BINARY_DIR}/generated/KorvanelDaemonWindowsBridgeConfig.cmake
  INSTALL_DESTINATION ${kdwb_package_dir})
# A 64-bit DLL: the version file also turns away 32-bit consumers.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/KorvanelDaemonWindowsBridgeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/KorvanelDaemonWindowsBridgeConfig.cmake
  ${CMAKE_BINARY_DIR}/generated/KorvanelDaemonWindowsBridgeConfigVersion.cmake
  DESTINATION ${kdwb_package_dir})

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Korvanel-Daemon-Windows-Bridge)
set(CPACK_PACKAGE_VENDOR Korvanel-Daemon-Windows-Bridge)
set(CPACK_PACKAGE_FILE_NAME Korvanel-Daemon-Windows-Bridge-${PROJECT_VERSION}-win64)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
