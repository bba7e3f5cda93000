# tests of vqx_framing and vqx_config
add_executable(vqx_proxy_framing_tests ${CMAKE_CURRENT_LIST_DIR}/framing_test.cpp)
target_link_libraries(vqx_proxy_framing_tests PRIVATE vqx_framing GTest::gtest_main)
gtest_discover_tests(vqx_proxy_framing_tests)

add_executable(vqx_proxy_framing_threads_tests ${CMAKE_CURRENT_LIST_DIR}/framing_threads_test.cpp)
target_link_libraries(vqx_proxy_framing_threads_tests PRIVATE vqx_framing GTest::gtest_main)
gtest_discover_tests(vqx_proxy_framing_threads_tests PROPERTIES LABELS concurrency)

add_executable(vqx_proxy_config_tests ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp)
target_link_libraries(vqx_proxy_config_tests PRIVATE vqx_config GTest::gtest_main)
target_compile_definitions(vqx_proxy_config_tests PRIVATE VQX_README_PATH="${CMAKE_SOURCE_DIR}/README.md")
gtest_discover_tests(vqx_proxy_config_tests)
