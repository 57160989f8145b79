# Starting a child program and reading what it prints, for the suites and the
# benchmarks; the benchmarks are built without the suites, so this library
# stands apart from the rest of the test support.
if(WIN32)
  add_library(quelvo_test_process STATIC ${CMAKE_CURRENT_LIST_DIR}/test_process_win32.cpp)
else()
  add_library(quelvo_test_process STATIC ${CMAKE_CURRENT_LIST_DIR}/test_process_posix.cpp)
  target_link_libraries(quelvo_test_process PUBLIC ${CMAKE_DL_LIBS})
endif()
target_include_directories(quelvo_test_process PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quelvo_test_process PRIVATE quelvo_warnings)
