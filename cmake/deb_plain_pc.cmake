# Run by CPack on the .debs' staged files: the development package's quelvo.pc
# becomes the one that names /usr plainly.
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_DIRECTORY}/quelvo.pc")
list(FILTER staged INCLUDE REGEX "/${CPACK_QUELVO_PC_PATH}$")
if(NOT staged)
  message(FATAL_ERROR "no ${CPACK_QUELVO_PC_PATH} among the staged files in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(pc IN LISTS staged)
  file(COPY_FILE "${CPACK_QUELVO_PLAIN_PC}" "${pc}")
endforeach()
