# The program's own account of itself (--help, --version), its installed
# files (the program and its manual page) and its Debian package.

target_sources(emp PRIVATE ${PROJECT_SOURCE_DIR}/src/about.cpp)
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/about.cpp PROPERTIES
  COMPILE_DEFINITIONS "EMP_VERSION=\"${PROJECT_VERSION}\"")

include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS emp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages and the package's documents go in compressed, without a
# timestamp, so that the same sources give the same bytes.
find_program(EMP_GZIP gzip REQUIRED)
function(emp_gzip out in)
  add_custom_command(OUTPUT ${out}
    COMMAND ${EMP_GZIP} -9 -n -c ${in} > ${out}
    DEPENDS ${in} VERBATIM)
endfunction()

set(emp_man ${CMAKE_CURRENT_BINARY_DIR}/emp.1.gz)
emp_gzip(${emp_man} ${PROJECT_SOURCE_DIR}/man/emp.1)
install(FILES ${emp_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 PERMISSIONS ${readable})

# The documents, for a reader who has no sources: the README and docs/ as
# they lie in the tree, so that their links between each other hold.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${readable})
file(GLOB emp_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${emp_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs PERMISSIONS ${readable})

# Shell completion, where each shell looks for it under the prefix:
# bash-completion's directory (it loads the file the first time emp is
# completed), and zsh's site-functions, which a zsh built for the same
# prefix has in its fpath; Debian's own zsh reads vendor-completions
# instead, which the package is built with.
set(EMP_BASH_COMPLETIONS ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions CACHE STRING
  "Where bash completion for emp goes, under the prefix")
set(EMP_ZSH_COMPLETIONS ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions CACHE STRING
  "Where zsh completion for emp goes, under the prefix")
install(FILES ${PROJECT_SOURCE_DIR}/completion/emp.bash DESTINATION ${EMP_BASH_COMPLETIONS}
  RENAME emp PERMISSIONS ${readable})
install(FILES ${PROJECT_SOURCE_DIR}/completion/_emp DESTINATION ${EMP_ZSH_COMPLETIONS} PERMISSIONS ${readable})

# What Debian asks of every package besides the program: its copyright and
# changelog under /usr/share/doc/emp. The changelog's one entry is for this
# version, dated at configure time (or by SOURCE_DATE_EPOCH when set).
string(TIMESTAMP emp_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(EMP_MAINTAINER "emp developers <emp@example.org>" CACHE STRING
  "Name and e-mail address for the package's Maintainer field")
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
  ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
set(emp_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
emp_gzip(${emp_changelog} ${CMAKE_CURRENT_BINARY_DIR}/changelog)
add_custom_target(emp_docs ALL DEPENDS ${emp_man} ${emp_changelog})
# Whatever builds the program can install it.
add_dependencies(emp emp_docs)
# These go only into the package (component debian), not into a plain
# cmake --install.
install(FILES ${emp_changelog} ${PROJECT_SOURCE_DIR}/packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${readable}
  COMPONENT debian EXCLUDE_FROM_ALL)
# The program is linked statically on purpose (see CMakeLists.txt), which
# Debian's checker reports unless told.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME emp PERMISSIONS ${readable}
  COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
# One package of the plain install and the debian component.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};emp;Unspecified;/"
  "${PROJECT_BINARY_DIR};emp;debian;/")
set(CPACK_PACKAGE_NAME emp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${EMP_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${EMP_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep employee records in a fixed-record file")
set(CPACK_PACKAGE_DESCRIPTION "emp is a full-screen terminal program that keeps employee records, each a
one-word name, an age and a basic salary, in the file EMP.DAT in the current
directory, as fixed 48-byte records that other programs can read and write.
A menu of single keys adds, lists, modifies and deletes records by name.
.
Every change reaches the disk before the menu comes back, a delete replaces
the file atomically, and sessions can be scripted through standard input.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A static program needs no shared library; a build with shared ones (the
# sanitizers) gets its dependencies worked out from the binary.
if(EMP_STATIC AND NOT EMP_SANITIZE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
