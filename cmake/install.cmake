# The install tree of the desktop program (cmake --install build --prefix P,
# DESTDIR honoured):
#   P/libexec/kavro/kavro, P/libexec/kavro/kavro-describe   the programs, side by side
#   P/bin/kavro                                     a link to the program
#   P/share/applications/<identifier>.desktop      the desktop entry
#   P/share/icons/hicolor/<n>x<n>/apps/<identifier>.png   the icons, 16 to 256 pixels
#   P/share/icons/hicolor/scalable/apps/<identifier>.svg  the icon's drawing
#   P/share/icons/hicolor/symbolic/apps/<identifier>-symbolic.svg   its one-colour form
#   P/share/metainfo/<identifier>.metainfo.xml     the AppStream description
#   P/share/man/man1/kavro.1                       the manual page
# Everything else the program needs (interface, networks, configuration) is
# embedded in it. The names and the version come from config/kavro.json.
file(READ "${CMAKE_SOURCE_DIR}/config/kavro.json" KAVRO_INSTALL_CONFIG)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/config/kavro.json")
string(JSON KAVRO_PRODUCT_NAME GET "${KAVRO_INSTALL_CONFIG}" productName)
string(JSON KAVRO_IDENTIFIER GET "${KAVRO_INSTALL_CONFIG}" identifier)
string(JSON KAVRO_DESCRIPTION GET "${KAVRO_INSTALL_CONFIG}" description)
string(JSON KAVRO_PACKAGE_NAME GET "${KAVRO_INSTALL_CONFIG}" packageName)
string(JSON KAVRO_INSTALL_VERSION GET "${KAVRO_INSTALL_CONFIG}" version)
set(KAVRO_APP_VERSION "${KAVRO_INSTALL_VERSION}")
# The X11 class of the window: GTK's, the program's name with a capital.
string(SUBSTRING "${KAVRO_PACKAGE_NAME}" 0 1 KAVRO_WM_CLASS_FIRST)
string(SUBSTRING "${KAVRO_PACKAGE_NAME}" 1 -1 KAVRO_WM_CLASS_REST)
string(TOUPPER "${KAVRO_WM_CLASS_FIRST}" KAVRO_WM_CLASS_FIRST)
set(KAVRO_WM_CLASS "${KAVRO_WM_CLASS_FIRST}${KAVRO_WM_CLASS_REST}")
set(KAVRO_HOMEPAGE "https://kavro.app" CACHE STRING "The project's home page (AppStream, Debian, the manual page)")
# The release's date: SOURCE_DATE_EPOCH's when set (reproducible builds), else today.
string(TIMESTAMP KAVRO_RELEASE_DATE "%Y-%m-%d" UTC)

set(KAVRO_LINUX_OUT "${CMAKE_BINARY_DIR}/linux")
configure_file("${CMAKE_SOURCE_DIR}/config/linux/desktop.in" "${KAVRO_LINUX_OUT}/${KAVRO_IDENTIFIER}.desktop" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/config/linux/metainfo.xml.in"
               "${KAVRO_LINUX_OUT}/${KAVRO_IDENTIFIER}.metainfo.xml" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/config/linux/kavro.1.in" "${KAVRO_LINUX_OUT}/${KAVRO_PACKAGE_NAME}.1" @ONLY)

install(TARGETS kavro kavro-describe RUNTIME DESTINATION libexec/${KAVRO_PACKAGE_NAME})
install(CODE "
  set(kavro_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(MAKE_DIRECTORY \"\${kavro_bin}\")
  file(REMOVE \"\${kavro_bin}/${KAVRO_PACKAGE_NAME}\")
  file(CREATE_LINK \"../libexec/${KAVRO_PACKAGE_NAME}/${KAVRO_PACKAGE_NAME}\" \"\${kavro_bin}/${KAVRO_PACKAGE_NAME}\" SYMBOLIC)
  message(STATUS \"Installing: \${kavro_bin}/${KAVRO_PACKAGE_NAME}\")
")
install(FILES "${KAVRO_LINUX_OUT}/${KAVRO_IDENTIFIER}.desktop" DESTINATION share/applications)
install(FILES "${KAVRO_LINUX_OUT}/${KAVRO_IDENTIFIER}.metainfo.xml" DESTINATION share/metainfo)
install(FILES "${KAVRO_LINUX_OUT}/${KAVRO_PACKAGE_NAME}.1" DESTINATION share/man/man1)

# The icon theme's size of each icon: its pixels, twice that at double density.
string(JSON KAVRO_ICON_COUNT LENGTH "${KAVRO_INSTALL_CONFIG}" bundle icon)
math(EXPR KAVRO_ICON_LAST "${KAVRO_ICON_COUNT} - 1")
foreach(i RANGE ${KAVRO_ICON_LAST})
  string(JSON icon GET "${KAVRO_INSTALL_CONFIG}" bundle icon ${i})
  if(NOT icon MATCHES "([0-9]+)x[0-9]+(@2x)?\\.png$")
    continue()
  endif()
  set(size ${CMAKE_MATCH_1})
  if(CMAKE_MATCH_2)
    math(EXPR size "${size} * 2")
  endif()
  install(FILES "${CMAKE_SOURCE_DIR}/config/${icon}" DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME "${KAVRO_IDENTIFIER}.png")
endforeach()
# The sizes the configuration leaves out, and the drawing they are made from
# (scripts/draw-icons).
foreach(size 16 24 48 64)
  install(FILES "${CMAKE_SOURCE_DIR}/config/linux/icons/${size}x${size}.png"
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME "${KAVRO_IDENTIFIER}.png")
endforeach()
install(FILES "${CMAKE_SOURCE_DIR}/config/linux/icons/kavro.svg" DESTINATION share/icons/hicolor/scalable/apps
        RENAME "${KAVRO_IDENTIFIER}.svg")
install(FILES "${CMAKE_SOURCE_DIR}/config/linux/icons/kavro-symbolic.svg" DESTINATION share/icons/hicolor/symbolic/apps
        RENAME "${KAVRO_IDENTIFIER}-symbolic.svg")
