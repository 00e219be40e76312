# Script mode: draws the icons again with tools/make_icons into OUT_DIR and
# fails unless every committed file in ICON_DIR is byte for byte the same.
# Keeps the committed artwork and the script that makes it from drifting apart.
file(REMOVE_RECURSE "${OUT_DIR}")
execute_process(COMMAND "${PYTHON}" "${SCRIPT}" "${OUT_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "tools/make_icons failed: ${result}")
endif()
foreach(name 32x32.png 128x128.png 128x128@2x.png icon.png icon.ico)
  file(SHA256 "${ICON_DIR}/${name}" committed)
  file(SHA256 "${OUT_DIR}/${name}" drawn)
  if(NOT committed STREQUAL drawn)
    message(FATAL_ERROR "config/icons/${name} differs from what tools/make_icons draws; run it again")
  endif()
endforeach()
file(REMOVE_RECURSE "${OUT_DIR}")
