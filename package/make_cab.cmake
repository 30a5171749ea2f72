# Builds the package zelko.cab: copies the content into a fresh staging
# folder, adds the user file holding "sysop" with the zelko-user tool, and
# packs every file with gcab from inside the staging folder, so the member
# names are relative to the instance folder. The cabinet is written under a
# temporary name and renamed, so a failed run leaves no half package.
#
# cmake -DCONTENT=<dir> -DSTAGE=<dir> -DUSER_TOOL=<zelko-user> -DGCAB=<gcab>
#       -DOUTPUT=<zelko.cab> -P make_cab.cmake
foreach(var CONTENT STAGE USER_TOOL GCAB OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_cab.cmake: ${var} not given")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result ERROR_VARIABLE errors WORKING_DIRECTORY ${STAGE})
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "make_cab.cmake: ${ARGN} failed (${result}): ${errors}")
  endif()
endfunction()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
file(COPY ${CONTENT}/ DESTINATION ${STAGE})

# Adding "sysop" to the missing user file creates the file holding just it.
run(${USER_TOOL} add ${STAGE} sysop)
execute_process(COMMAND ${USER_TOOL} list ${STAGE} OUTPUT_VARIABLE users RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT users STREQUAL "sysop\n")
  message(FATAL_ERROR "make_cab.cmake: the staged user file does not hold just sysop: ${users}")
endif()

file(GLOB_RECURSE members RELATIVE ${STAGE} LIST_DIRECTORIES false ${STAGE}/*)
list(SORT members)
set(partial ${OUTPUT}.partial)
file(REMOVE ${partial})
run(${GCAB} -c -z ${partial} ${members})
file(RENAME ${partial} ${OUTPUT})
