# The library that applications link: libkestrin.so.<version> (soname libkestrin.so.0) and libkestrin.a,
# both made of the very objects the in-tree libraries are made of (all position-independent), so that
# what is installed is what the tests exercise. Installed layout, under the prefix:
#   lib/libkestrin.so*, lib/libkestrin.a
#   include/kestrin/kestrin.h                       (the application interface: C99, C++11)
#   include/kestrin/framework/                      (the framework's own headers, for code written
#     client/, protocol/, plist/,                    against KestrinRunRequestInTool and the platform
#     CoreFoundation/, Security/, CoreServices/,     interfaces; only such code adds this folder)
#     IOKit/IOReturn.h, MacTypes.h
#   lib/pkgconfig/kestrin.pc                        (Cflags: -I<prefix>/include; variable tool)
#   lib/pkgconfig/kestrin-framework.pc              (adds -I<prefix>/include/kestrin/framework)
#   lib/cmake/Kestrin/                              (Kestrin::kestrin, Kestrin::kestrin_static,
#                                                    Kestrin::framework; Kestrin_TOOL)
#   share/man/man3/                                 (kestrin(3) and a page for each call)
# The platform's headers take the names of another platform's frameworks and define Boolean, TRUE and
# the like, so they stay in their own folder, which only programs that ask for the framework see.
#
# Besides, a variant for the tests that is never installed: kestrin_sandbox, libkestrin.so.0 in
# <build>/client/sandbox/, the same library serving the build tree's sandbox (kestrin-tool-sandbox and
# the sandbox event store). A program built against the installed package runs against the sandbox when
# that folder comes first in LD_LIBRARY_PATH.
include(CMakePackageConfigHelpers)

# What both variants are made of, and what each adds: its application interface and its event store.
set(kestrin_package_parts
  kestrin_api_objects
  kestrin_client
  kestrin_protocol
  kestrin_plist
  kestrin_security
  kestrin_security_objects
  kestrin_coreservices
  kestrin_iokit_store
  kestrin_corefoundation
)
set(kestrin_package_installed_parts kestrin_api kestrin_iokit)
set(kestrin_package_sandbox_parts kestrin_api_sandbox kestrin_iokit_sandbox)

set(kestrin_include_subdir ${CMAKE_INSTALL_INCLUDEDIR}/kestrin)
set(kestrin_framework_include_subdir ${kestrin_include_subdir}/framework)
set(kestrin_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrin)
set(kestrin_tool_install_subdir ${CMAKE_INSTALL_LIBEXECDIR}/kestrin)
# What a program that links libkestrin.a needs besides: the C++ run-time (the CoreFoundation stand-in
# formats and parses numbers with std::to_chars and std::from_chars), the maths library (floor and the
# like, where the compiler does not inline them) and the loader calls of CFBundle.
set(kestrin_static_link_libraries stdc++ m ${CMAKE_DL_LIBS})
# Only the calls of the installed headers leave the shared library (libkestrin.map); the rest of what
# the layers below hold stays inside it, whatever visibility it was compiled with.
set(kestrin_version_script ${CMAKE_CURRENT_SOURCE_DIR}/package/libkestrin.map)

# kestrin_add_package_library(<name> SHARED|STATIC <variant parts...>)
function(kestrin_add_package_library name kind)
  set(objects)
  foreach(part IN LISTS kestrin_package_parts ARGN)
    list(APPEND objects $<TARGET_OBJECTS:${part}>)
  endforeach()
  add_library(${name} ${kind} ${objects})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX OUTPUT_NAME kestrin)
  target_include_directories(${name} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/client/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(kind STREQUAL "SHARED")
    set_target_properties(${name} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}
      LINK_DEPENDS ${kestrin_version_script})
    target_link_options(${name} PRIVATE "LINKER:--version-script=${kestrin_version_script}" "LINKER:--as-needed")
    # Every reference resolved at link time, except in sanitizer builds: clang leaves the sanitizer
    # run-time of a shared library to the program that loads it.
    if(NOT KESTRIN_SANITIZE)
      target_link_options(${name} PRIVATE "LINKER:--no-undefined")
    endif()
    target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
  else()
    target_link_libraries(${name} INTERFACE ${kestrin_static_link_libraries})
  endif()
endfunction()

kestrin_add_package_library(kestrin SHARED ${kestrin_package_installed_parts})
kestrin_add_package_library(kestrin_static STATIC ${kestrin_package_installed_parts})
set_target_properties(kestrin_static PROPERTIES EXPORT_NAME kestrin_static)
add_library(Kestrin::kestrin ALIAS kestrin)
add_library(Kestrin::kestrin_static ALIAS kestrin_static)

kestrin_add_package_library(kestrin_sandbox SHARED ${kestrin_package_sandbox_parts})
set_target_properties(kestrin_sandbox PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/sandbox)
add_dependencies(kestrin_sandbox kestrin-tool-sandbox)
set(KESTRIN_SANDBOX_LIBRARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/sandbox CACHE INTERNAL
    "Folder of the sandbox variant of libkestrin.so.0")

# The framework's headers: an include folder of their own, for code written against the framework.
add_library(kestrin_framework INTERFACE)
target_include_directories(kestrin_framework INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform/include>
  $<INSTALL_INTERFACE:${kestrin_framework_include_subdir}>)
set_target_properties(kestrin_framework PROPERTIES EXPORT_NAME framework)
add_library(Kestrin::framework ALIAS kestrin_framework)

install(TARGETS kestrin kestrin_static kestrin_framework EXPORT KestrinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Kestrin_Runtime NAMELINK_COMPONENT Kestrin_Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Kestrin_Development)

install(FILES ${PROJECT_SOURCE_DIR}/client/include/kestrin/kestrin.h
  DESTINATION ${kestrin_include_subdir} COMPONENT Kestrin_Development)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/kestrin_client.h ${CMAKE_CURRENT_SOURCE_DIR}/kestrin_tool_copy.h
  DESTINATION ${kestrin_framework_include_subdir}/client COMPONENT Kestrin_Development)
install(FILES ${PROJECT_SOURCE_DIR}/protocol/kestrin_protocol.h ${PROJECT_SOURCE_DIR}/protocol/kestrin_status.h
              ${PROJECT_SOURCE_DIR}/protocol/kestrin_power_request.h
  DESTINATION ${kestrin_framework_include_subdir}/protocol COMPONENT Kestrin_Development)
install(FILES ${PROJECT_SOURCE_DIR}/plist/pl_utilities.h
  DESTINATION ${kestrin_framework_include_subdir}/plist COMPONENT Kestrin_Development)
install(FILES ${PROJECT_SOURCE_DIR}/platform/include/MacTypes.h
  DESTINATION ${kestrin_framework_include_subdir} COMPONENT Kestrin_Development)
# IOKit's result codes, which schedule and cancel return; not IOPMLib.h, whose calls the library keeps
# to itself.
install(FILES ${PROJECT_SOURCE_DIR}/platform/include/IOKit/IOReturn.h
  DESTINATION ${kestrin_framework_include_subdir}/IOKit COMPONENT Kestrin_Development)
install(DIRECTORY
    ${PROJECT_SOURCE_DIR}/platform/include/CoreFoundation
    ${PROJECT_SOURCE_DIR}/platform/include/CoreServices
    ${PROJECT_SOURCE_DIR}/platform/include/Security
  DESTINATION ${kestrin_framework_include_subdir} COMPONENT Kestrin_Development
  FILES_MATCHING PATTERN "*.h")

# Section 3 of the manual: the interface and each of its calls.
install(FILES
    ${PROJECT_SOURCE_DIR}/client/man/kestrin.3
    ${PROJECT_SOURCE_DIR}/client/man/KestrinScheduleWake.3
    ${PROJECT_SOURCE_DIR}/client/man/KestrinCancelWake.3
    ${PROJECT_SOURCE_DIR}/client/man/KestrinListWakes.3
    ${PROJECT_SOURCE_DIR}/client/man/KestrinFreeWakes.3
    ${PROJECT_SOURCE_DIR}/client/man/KestrinGetWakeAlarm.3
    ${PROJECT_SOURCE_DIR}/client/man/KestrinInstall.3
    ${PROJECT_SOURCE_DIR}/client/man/KestrinStatusDescription.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT Kestrin_Development)

# CMake package: find_package(Kestrin) gives Kestrin::kestrin (shared), Kestrin::kestrin_static,
# Kestrin::framework (the framework's include folder) and Kestrin_TOOL (the installed helper).
install(EXPORT KestrinTargets NAMESPACE Kestrin::
  DESTINATION ${kestrin_cmake_dir} COMPONENT Kestrin_Development)
set(KESTRIN_TOOL_INSTALL_PATH ${kestrin_tool_install_subdir}/kestrin-tool)
configure_package_config_file(package/KestrinConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/KestrinConfig.cmake
  INSTALL_DESTINATION ${kestrin_cmake_dir}
  PATH_VARS KESTRIN_TOOL_INSTALL_PATH)
# The soname changes with the major version; so does what a version request may accept.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KestrinConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KestrinConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KestrinConfigVersion.cmake
  DESTINATION ${kestrin_cmake_dir} COMPONENT Kestrin_Development)

# pkg-config: written at install time, so that the prefix in them is the one installed to
# (cmake --install --prefix), not the one configured.
set(kestrin_pc_private_libs)
foreach(library IN LISTS kestrin_static_link_libraries)
  string(APPEND kestrin_pc_private_libs " -l${library}")
endforeach()
set(kestrin_pc_files ${CMAKE_CURRENT_BINARY_DIR}/kestrin.pc ${CMAKE_CURRENT_BINARY_DIR}/kestrin-framework.pc)
install(CODE "
  set(KESTRIN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KESTRIN_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(KESTRIN_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(KESTRIN_PC_LIBEXECDIR \"${CMAKE_INSTALL_LIBEXECDIR}\")
  set(KESTRIN_PC_VERSION \"${PROJECT_VERSION}\")
  set(KESTRIN_PC_PRIVATE_LIBS \"${kestrin_pc_private_libs}\")
  foreach(dir KESTRIN_PC_LIBDIR KESTRIN_PC_INCLUDEDIR KESTRIN_PC_LIBEXECDIR)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      set(\${dir} \"\\\${prefix}/\${\${dir}}\")
    endif()
  endforeach()
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/package/kestrin.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/kestrin.pc\" @ONLY)
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/package/kestrin-framework.pc.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/kestrin-framework.pc\" @ONLY)
" COMPONENT Kestrin_Development)
install(FILES ${kestrin_pc_files} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Kestrin_Development)
