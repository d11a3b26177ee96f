# Run by cpack after the staging install of each Debian package: the programs under usr/bin
# lose the sections a packaged program has no use for (.comment names the compiler, .note
# the ABI tag), as Debian's own packages do. The build ID stays.
file(GLOB_RECURSE qvt_programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/usr/bin/*")
foreach(program IN LISTS qvt_programs)
  execute_process(COMMAND "${CPACK_QVT_STRIP}" --remove-section=.comment --remove-section=.note
                          "${program}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip failed on ${program}")
  endif()
endforeach()
