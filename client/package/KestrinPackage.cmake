# The library that applications link: libkestrin.so.<version> (soname libkestrin.so.0) and libkestrin.a,
# both made of the very objects the in-tree libraries are made of (all position-independent), so that
# what is installed is what the tests exercise. Installed layout, under the prefix:
#   lib/libkestrin.so*, lib/libkestrin.a
#   include/kestrin/client/kestrin_client.h        (what applications include)
#   include/kestrin/protocol/, include/kestrin/plist/   (headers it includes)
#   include/kestrin/CoreFoundation/, Security/, CoreServices/, MacTypes.h   (the platform's headers)
#   lib/pkgconfig/kestrin.pc                        (Cflags: -I<prefix>/include/kestrin)
#   lib/cmake/Kestrin/                              (Kestrin::kestrin, Kestrin::kestrin_static)
# The platform's headers sit in include/kestrin/ and never in include/ itself: they take the names of
# another platform's frameworks, which only programs that ask for Kestrin should see.
include(CMakePackageConfigHelpers)

set(kestrin_package_parts
  kestrin_client
  kestrin_protocol
  kestrin_plist
  kestrin_security
  kestrin_security_objects
  kestrin_coreservices
  kestrin_corefoundation
)
set(kestrin_package_objects)
foreach(part IN LISTS kestrin_package_parts)
  list(APPEND kestrin_package_objects $<TARGET_OBJECTS:${part}>)
endforeach()

set(kestrin_include_subdir ${CMAKE_INSTALL_INCLUDEDIR}/kestrin)
set(kestrin_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrin)
# What a program that links libkestrin.a needs besides: the C++ run-time (the CoreFoundation stand-in
# formats and parses numbers with std::to_chars and std::from_chars), the maths library (floor and the
# like, where the compiler does not inline them) and the loader calls of CFBundle.
set(kestrin_static_link_libraries stdc++ m ${CMAKE_DL_LIBS})

add_library(kestrin SHARED ${kestrin_package_objects})
add_library(kestrin_static STATIC ${kestrin_package_objects})
foreach(library kestrin kestrin_static)
  set_target_properties(${library} PROPERTIES LINKER_LANGUAGE CXX)
  target_include_directories(${library} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform/include>
    $<INSTALL_INTERFACE:${kestrin_include_subdir}>)
endforeach()

# Only the calls of the installed headers leave the shared library (libkestrin.map); the rest of what
# the layers below hold stays inside it, whatever visibility it was compiled with.
set(kestrin_version_script ${CMAKE_CURRENT_SOURCE_DIR}/package/libkestrin.map)
set_target_properties(kestrin PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${kestrin_version_script})
target_link_options(kestrin PRIVATE "LINKER:--version-script=${kestrin_version_script}" "LINKER:--as-needed")
# Every reference resolved at link time, except in sanitizer builds: clang leaves the sanitizer run-time
# of a shared library to the program that loads it.
if(NOT KESTRIN_SANITIZE)
  target_link_options(kestrin PRIVATE "LINKER:--no-undefined")
endif()
target_link_libraries(kestrin PRIVATE ${CMAKE_DL_LIBS})

set_target_properties(kestrin_static PROPERTIES OUTPUT_NAME kestrin EXPORT_NAME kestrin_static)
target_link_libraries(kestrin_static INTERFACE ${kestrin_static_link_libraries})

add_library(Kestrin::kestrin ALIAS kestrin)
add_library(Kestrin::kestrin_static ALIAS kestrin_static)

install(TARGETS kestrin kestrin_static EXPORT KestrinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Kestrin_Runtime NAMELINK_COMPONENT Kestrin_Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Kestrin_Development)

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/kestrin_client.h ${CMAKE_CURRENT_SOURCE_DIR}/kestrin_tool_copy.h
  DESTINATION ${kestrin_include_subdir}/client COMPONENT Kestrin_Development)
install(FILES ${PROJECT_SOURCE_DIR}/protocol/kestrin_protocol.h ${PROJECT_SOURCE_DIR}/protocol/kestrin_status.h
  DESTINATION ${kestrin_include_subdir}/protocol COMPONENT Kestrin_Development)
install(FILES ${PROJECT_SOURCE_DIR}/plist/pl_utilities.h
  DESTINATION ${kestrin_include_subdir}/plist COMPONENT Kestrin_Development)
install(FILES ${PROJECT_SOURCE_DIR}/platform/include/MacTypes.h
  DESTINATION ${kestrin_include_subdir} COMPONENT Kestrin_Development)
install(DIRECTORY
    ${PROJECT_SOURCE_DIR}/platform/include/CoreFoundation
    ${PROJECT_SOURCE_DIR}/platform/include/CoreServices
    ${PROJECT_SOURCE_DIR}/platform/include/Security
  DESTINATION ${kestrin_include_subdir} COMPONENT Kestrin_Development
  FILES_MATCHING PATTERN "*.h")

# CMake package: find_package(Kestrin) gives Kestrin::kestrin (shared) and Kestrin::kestrin_static.
install(EXPORT KestrinTargets NAMESPACE Kestrin::
  DESTINATION ${kestrin_cmake_dir} COMPONENT Kestrin_Development)
configure_package_config_file(package/KestrinConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/KestrinConfig.cmake
  INSTALL_DESTINATION ${kestrin_cmake_dir})
# The soname changes with the major version; so does what a version request may accept.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KestrinConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KestrinConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KestrinConfigVersion.cmake
  DESTINATION ${kestrin_cmake_dir} COMPONENT Kestrin_Development)

# pkg-config: written at install time, so that the prefix in it is the one installed to
# (cmake --install --prefix), not the one configured.
set(kestrin_pc_private_libs)
foreach(library IN LISTS kestrin_static_link_libraries)
  string(APPEND kestrin_pc_private_libs " -l${library}")
endforeach()
set(kestrin_pc_file ${CMAKE_CURRENT_BINARY_DIR}/kestrin.pc)
install(CODE "
  set(KESTRIN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KESTRIN_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(KESTRIN_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(KESTRIN_PC_VERSION \"${PROJECT_VERSION}\")
  set(KESTRIN_PC_PRIVATE_LIBS \"${kestrin_pc_private_libs}\")
  foreach(dir KESTRIN_PC_LIBDIR KESTRIN_PC_INCLUDEDIR)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      set(\${dir} \"\\\${prefix}/\${\${dir}}\")
    endif()
  endforeach()
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/package/kestrin.pc.in\" \"${kestrin_pc_file}\" @ONLY)
" COMPONENT Kestrin_Development)
install(FILES ${kestrin_pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Kestrin_Development)
