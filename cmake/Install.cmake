# What `cmake --install` puts in place and what CPack packs: the two
# programs in bin/, and beside them what the platform's desktop needs to show
# the window in its menu. Linux: a freedesktop entry, the icon and AppStream
# metadata, packed as a .deb (scripts/package). Windows: the Qt and runtime
# libraries beside the programs, packed as a ZIP.
include(GNUInstallDirs)

set(TARVIMO_PROGRAMS tarvimo_sync)
if(TARVIMO_GUI)
  list(APPEND TARVIMO_PROGRAMS tarvimo_gui)
endif()
install(TARGETS ${TARVIMO_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(TARVIMO_GUI AND UNIX AND NOT APPLE)
  set(desktop_dir ${CMAKE_CURRENT_BINARY_DIR}/desktop)
  configure_file(packaging/linux/app.desktop.in ${desktop_dir}/${TARVIMO_APP_ID}.desktop @ONLY)
  configure_file(packaging/linux/app.metainfo.xml.in ${desktop_dir}/${TARVIMO_APP_ID}.metainfo.xml
                 @ONLY)
  install(FILES ${desktop_dir}/${TARVIMO_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
  install(FILES ${desktop_dir}/${TARVIMO_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
  install(FILES packaging/tarvimo.svg
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps
          RENAME ${TARVIMO_APP_ID}.svg)
endif()

if(WIN32)
  # Beside the programs: the libraries from vcpkg (copied by vcpkg's install
  # hook, X_VCPKG_APPLOCAL_DEPS_INSTALL in CMakePresets.json), the MSVC
  # runtime, and what windeployqt adds for the window: Qt's plugins and
  # Qt's translations.
  set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION ${CMAKE_INSTALL_BINDIR})
  include(InstallRequiredSystemLibraries)
  if(TARVIMO_GUI)
    # windeployqt lies beside qmake, in an official Qt and in vcpkg alike.
    find_package(Qt6 REQUIRED COMPONENTS Core)
    install(CODE "execute_process(
      COMMAND \"$<TARGET_FILE_DIR:Qt6::qmake>/windeployqt.exe\" --release --no-compiler-runtime
              \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tarvimo_gui.exe\"
      COMMAND_ERROR_IS_FATAL ANY)")
  endif()
endif()

set(CPACK_PACKAGE_NAME tarvimo)
set(CPACK_PACKAGE_VENDOR Tarvimo)
set(CPACK_PACKAGE_CONTACT "Tarvimo <support@${TARVIMO_HOST}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop photo synchroniser for the Tarvimo photo archive")
set(CPACK_PACKAGE_DESCRIPTION "\
Tarvimo Sync walks the folders you name, files every photo under one of eight
categories, reads its shooting date, camera and position, makes a small
thumbnail and posts one record per photo to your archive on the Tarvimo
service. Originals are never uploaded, moved or changed. Provides the window
tarvimo_gui and the command line tarvimo_sync.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${TARVIMO_HOST}/")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package installs where the build says its programs live, so that they
# know their folder for the package manager's (app_dir).
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The shared libraries' packages come from dpkg-shlibdeps. It cannot see what
# is only read at run time: a font with Chinese glyphs for the window's texts,
# and the CA certificates that verify the service.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
if(TARVIMO_GUI)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
         ", fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei")
  # QtKeychain opens libsecret when it runs, to keep the remembered password
  # in the desktop's Secret Service; the browser opens through xdg-open; Qt's
  # own buttons and dialogs speak Chinese with its translations installed.
  # The log marks a run's end with ✅ or ❌, which no CJK font holds.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "libsecret-1-0, gnome-keyring | kwalletmanager, xdg-utils, qt6-translations-l10n, fonts-noto-color-emoji")
  # Without its Wayland plugin Qt draws through XWayland, which serves.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-wayland")
endif()

include(CPack)
