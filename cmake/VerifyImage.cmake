# cmake -DIMAGE=... -DINSPECTOR=... -P VerifyImage.cmake
# Runs the image inspector on a freshly linked image. An image that breaks a
# payload rule is deleted, so that no build leaves one behind to be shipped.
execute_process(COMMAND ${INSPECTOR} ${IMAGE} RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE problems)
if(NOT result EQUAL 0)
  file(REMOVE ${IMAGE})
  message(FATAL_ERROR "${problems}The image breaks the rules above and was deleted: ${IMAGE}")
endif()
