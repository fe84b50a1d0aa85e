# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS). The
# -dbgsym package cpack makes has no copyright or changelog, and its
# md5sums name the files by their paths in cpack's staging directory
# (CMake 3.25), so dpkg --verify and lintian would find none of them.
# Each .ddeb is unpacked, given its documentation directory as Debian's
# own -dbgsym packages have it (a link to that of the package it depends
# on at the same version) and md5sums made from its own contents, and
# packed again.
foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT ddeb MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree ${ddeb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${ddeb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb -f ${ddeb} Package OUTPUT_VARIABLE package
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "-dbgsym$" "" of ${package})
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${of} ${tree}/usr/share/doc/${package} SYMBOLIC)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
  list(SORT files)
  set(sums "")
  foreach(f IN LISTS files)
    if(IS_SYMLINK ${tree}/${f})
      continue()
    endif()
    file(MD5 ${tree}/${f} md5)
    string(APPEND sums "${md5}  ${f}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
  execute_process(COMMAND dpkg-deb --root-owner-group -b ${tree} ${ddeb} OUTPUT_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
