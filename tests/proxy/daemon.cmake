# tests of vqx_proxy: the client operations and connections, run in-process over loopback
# with fake pipelines. Every test here runs the listener and executor threads.
add_executable(proxy_daemon_tests
  ${CMAKE_CURRENT_LIST_DIR}/test_client_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_client_operations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_connections.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_limits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_metrics_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_output_queue.cpp)
target_link_libraries(proxy_daemon_tests PRIVATE vqx_proxy vqx_test_support GTest::gtest_main)
gtest_discover_tests(proxy_daemon_tests PROPERTIES LABELS concurrency DISCOVERY_TIMEOUT 30)
