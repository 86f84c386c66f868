# The uninstall target: removes every file that cmake --install listed in
# install_manifest.txt (under $DESTDIR when set), and nothing else. Directories
# are left, since others' files may share them.
set(manifest "${CMAKE_CURRENT_BINARY_DIR}/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "uninstall: ${manifest} not found; run cmake --install first")
endif()
file(STRINGS "${manifest}" files)
foreach(file IN LISTS files)
  set(path "$ENV{DESTDIR}${file}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "uninstall: removing ${path}")
    file(REMOVE "${path}")
  else()
    message(STATUS "uninstall: ${path} is gone already")
  endif()
endforeach()
