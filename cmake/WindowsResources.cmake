# What Windows shows of a program from its own file: the icon (Explorer, the title bar, the task
# bar), version information (the file's properties, the list of installed programs) and a
# manifest (per-monitor DPI awareness, Windows 10 and later as supported systems). The icon is
# rendered from the SVG of the Linux menu entry at the sizes Windows asks for, 16 to 256 pixels
# (256 kept as PNG, as Windows reads it); windres compiles packaging/windows/kadrovoz.rc.in.
find_program(KADROVOZ_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(KADROVOZ_ICOTOOL icotool REQUIRED)

set(KADROVOZ_RESOURCES ${CMAKE_BINARY_DIR}/windows-resources)
set(KADROVOZ_ICON ${KADROVOZ_RESOURCES}/kadrovoz.ico)
set(svg ${CMAKE_SOURCE_DIR}/packaging/icons/kadrovoz.svg)
set(bitmaps)
set(pngs)
foreach(size 16 20 24 32 40 48 64 96 128 256)
  set(png ${KADROVOZ_RESOURCES}/kadrovoz-${size}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KADROVOZ_RESOURCES}
    COMMAND ${KADROVOZ_RSVG_CONVERT} --width=${size} --height=${size} --format=png --output=${png} ${svg}
    DEPENDS ${svg} VERBATIM)
  list(APPEND pngs ${png})
  if(size EQUAL 256)
    list(APPEND bitmaps --raw=${png})
  else()
    list(APPEND bitmaps ${png})
  endif()
endforeach()
add_custom_command(OUTPUT ${KADROVOZ_ICON}
  COMMAND ${KADROVOZ_ICOTOOL} --create --output=${KADROVOZ_ICON} ${bitmaps}
  DEPENDS ${pngs} VERBATIM)
add_custom_target(kadrovoz_icon DEPENDS ${KADROVOZ_ICON})

string(REPLACE "." "," version_commas "${PROJECT_VERSION},0")
set(version_4 "${PROJECT_VERSION}.0")

# Gives aTarget the resources, its file described as aDescription (Russian, as the program
# speaks) and, in the manifest, as aDescriptionEn.
function(kadrovoz_windows_resources target description description_en)
  set(KADROVOZ_RESOURCE_NAME ${target})
  set(KADROVOZ_RESOURCE_DESCRIPTION "${description}")
  set(KADROVOZ_RESOURCE_DESCRIPTION_EN "${description_en}")
  set(KADROVOZ_VERSION_COMMAS ${version_commas})
  set(KADROVOZ_VERSION_4 ${version_4})
  set(KADROVOZ_ICON ${KADROVOZ_ICON})
  set(KADROVOZ_MANIFEST ${KADROVOZ_RESOURCES}/${target}.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/kadrovoz.manifest ${KADROVOZ_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/kadrovoz.rc.in ${KADROVOZ_RESOURCES}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${KADROVOZ_RESOURCES}/${target}.rc)
  # windres reads the icon and the manifest named inside: a change to either makes the resources anew
  set_source_files_properties(${KADROVOZ_RESOURCES}/${target}.rc PROPERTIES OBJECT_DEPENDS "${KADROVOZ_ICON};${KADROVOZ_MANIFEST}")
  add_dependencies(${target} kadrovoz_icon)
endfunction()
