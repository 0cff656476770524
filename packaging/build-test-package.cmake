# Builds the Debian package afresh into OUTPUT for the installed-package test:
#   cmake -DCPACK=cpack -DCONFIG=CPackConfig.cmake -DOUTPUT=folder -P build-test-package.cmake
file(REMOVE_RECURSE ${OUTPUT})
execute_process(COMMAND ${CPACK} -G DEB --config ${CONFIG} -B ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cpack failed (${result})")
endif()
file(GLOB packages ${OUTPUT}/*.deb)
list(LENGTH packages count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "Expected one .deb in ${OUTPUT}, found: ${packages}")
endif()
message(STATUS "Built ${packages}")
