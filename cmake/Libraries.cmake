# tarvimo_find_library: one way to reach a library on Debian and in a vcpkg
# build on Windows alike.
#
#   tarvimo_find_library(<NAME> <pkg-config module>
#                        [PACKAGE <package> [COMPONENTS <component>...] TARGET <target>])
#
# defines the target PkgConfig::<NAME>, visible everywhere. pkg-config serves
# it where the library ships a module; otherwise the package's own CMake
# config (find_package(<package>)) does, with <target> behind the same name,
# so that every target links PkgConfig::<NAME> whichever way it was found.

# vcpkg builds pkg-config itself (the host port pkgconf) for the libraries
# that ship only a pkg-config module, libvips among them.
if(DEFINED VCPKG_INSTALLED_DIR AND DEFINED VCPKG_HOST_TRIPLET)
  list(APPEND CMAKE_PROGRAM_PATH "${VCPKG_INSTALLED_DIR}/${VCPKG_HOST_TRIPLET}/tools/pkgconf")
endif()
find_package(PkgConfig REQUIRED)

function(tarvimo_find_library name module)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "PACKAGE;TARGET" "COMPONENTS")
  if(TARGET PkgConfig::${name})
    return()
  endif()
  if(arg_PACKAGE)
    pkg_check_modules(${name} QUIET IMPORTED_TARGET GLOBAL ${module})
    if(TARGET PkgConfig::${name})
      return()
    endif()
    if(arg_COMPONENTS)
      find_package(${arg_PACKAGE} REQUIRED COMPONENTS ${arg_COMPONENTS} GLOBAL)
    else()
      find_package(${arg_PACKAGE} REQUIRED GLOBAL)
    endif()
    add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
    target_link_libraries(PkgConfig::${name} INTERFACE ${arg_TARGET})
  else()
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  endif()
endfunction()
