# The simulated PLC behind a link, shared by the suites, the soak (which has no
# GoogleTest) and the benchmarks, which are built without the suites.
add_library(quelvo_test_sim_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/sim_peer.cpp)
target_include_directories(quelvo_test_sim_peer PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(quelvo_test_sim_peer PUBLIC plcsim_core PRIVATE quelvo_warnings)
