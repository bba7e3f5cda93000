# tests of vqx_proxy: the client operations and connections, run in-process over loopback
# with fake pipelines. Every test here runs the listener and executor threads.
add_executable(vqx_proxy_daemon_tests
  ${CMAKE_CURRENT_LIST_DIR}/client_access_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_operations_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connections_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/limits_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/metrics_server_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_queue_test.cpp)
target_link_libraries(vqx_proxy_daemon_tests PRIVATE vqx_proxy vqx_test_support GTest::gtest_main)
gtest_discover_tests(vqx_proxy_daemon_tests PROPERTIES LABELS concurrency DISCOVERY_TIMEOUT 30)
