# Run by `cmake --install` after the program is copied: points PREFIX/lib/zarivo/current at the
# installed version (a new link renamed over the old one, so a start never finds none),
# PREFIX/bin/zarivo at current's program, and writes the desktop entry that starts it.
#
#   VERSION, ROOT (DESTDIR + PREFIX), PREFIX and DESKTOP_TEMPLATE are set by the install rule.
set(versions ${ROOT}/lib/zarivo)
file(CREATE_LINK ${VERSION} ${versions}/.current-install SYMBOLIC)
file(RENAME ${versions}/.current-install ${versions}/current)
file(MAKE_DIRECTORY ${ROOT}/bin)
file(CREATE_LINK ../lib/zarivo/current/zarivo ${ROOT}/bin/zarivo SYMBOLIC)
message(STATUS "Installing: ${versions}/current -> ${VERSION}, ${ROOT}/bin/zarivo")

# The Exec key holds the program's path as one quoted argument, as desktop entries quote it:
# inside the quotes ", `, $ and \ take a backslash, and every backslash of the value is doubled
# again as the file's string escape; a "%" is written "%%".
set(program ${PREFIX}/bin/zarivo)
string(REPLACE "\\" "\\\\" program "${program}")
foreach(character "\"" "`" "$")
  string(REPLACE "${character}" "\\${character}" program "${program}")
endforeach()
string(REPLACE "\\" "\\\\" program "${program}")
string(REPLACE "%" "%%" program "${program}")
set(ZARIVO_DESKTOP_EXEC "\"${program}\"")
configure_file(${DESKTOP_TEMPLATE} ${ROOT}/share/applications/com.zarivo.app.desktop @ONLY)
message(STATUS "Installing: ${ROOT}/share/applications/com.zarivo.app.desktop")
