# The headless runner links no GUI library, directly or through another one:
# it runs where there is no display and no graphics stack installed.
execute_process(COMMAND ldd ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "libQt6Core")
  message(FATAL_ERROR "ldd could not list the libraries of ${PROGRAM}: ${out}${err}")
endif()
string(REGEX MATCHALL "lib(Qt6(Gui|Widgets|OpenGL|PrintSupport)|X11|xcb|GL|GLX|EGL|OpenGL|wayland|xkbcommon|fontconfig|freetype)[^ ]*" gui "${out}")
if(gui)
  list(REMOVE_DUPLICATES gui)
  message(FATAL_ERROR "${PROGRAM} links GUI libraries: ${gui}")
endif()
