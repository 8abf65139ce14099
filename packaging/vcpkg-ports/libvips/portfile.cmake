# libvips for Tarvimo Sync. Every loader is built into the one library: a
# loadable module would have to be found beside the DLL when the program
# runs. Only the formats the program reads are built, whatever else happens
# to be installed (auto_features=disabled); HEIF and JPEG XL are features.
vcpkg_from_github(
    OUT_SOURCE_PATH SOURCE_PATH
    REPO libvips/libvips
    REF "v${VERSION}"
    SHA512 3ebb2b5fbe3d7ed35a1f4b591dacf0cfbea3e3f6a379051a86db20eaa26d50cc9b785562c62e4dbd29c4da7c93dd6469a3becb90808cbed258944481e7f2f316
    HEAD_REF master
)

# glib-mkenums and friends generate part of the sources.
vcpkg_add_to_path("${CURRENT_HOST_INSTALLED_DIR}/tools/glib")

set(heif disabled)
if("heif" IN_LIST FEATURES)
    set(heif enabled)
endif()
set(jxl disabled)
if("jxl" IN_LIST FEATURES)
    set(jxl enabled)
endif()

vcpkg_configure_meson(
    SOURCE_PATH "${SOURCE_PATH}"
    OPTIONS
        -Dauto_features=disabled
        -Dmodules=disabled
        -Dcplusplus=true
        -Ddeprecated=false
        -Dexamples=false
        -Dintrospection=disabled
        -Dexif=enabled
        -Dhighway=enabled
        -Djpeg=enabled
        -Dlcms=enabled
        -Dpng=enabled
        -Dtiff=enabled
        -Dwebp=enabled
        -Dzlib=enabled
        -Dheif=${heif}
        -Djpeg-xl=${jxl}
)
vcpkg_install_meson()
vcpkg_copy_pdbs()
vcpkg_fixup_pkgconfig()
vcpkg_copy_tools(TOOL_NAMES vips vipsedit vipsheader vipsthumbnail AUTO_CLEAN)

file(REMOVE_RECURSE "${CURRENT_PACKAGES_DIR}/debug/include" "${CURRENT_PACKAGES_DIR}/debug/share")
vcpkg_install_copyright(FILE_LIST "${SOURCE_PATH}/LICENSE")
