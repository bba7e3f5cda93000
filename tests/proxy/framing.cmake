# tests of vqx_framing and vqx_config
add_executable(test_framing ${CMAKE_CURRENT_LIST_DIR}/test_framing.cpp)
target_link_libraries(test_framing PRIVATE vqx_framing GTest::gtest_main)
gtest_discover_tests(test_framing)

add_executable(test_framing_threads ${CMAKE_CURRENT_LIST_DIR}/test_framing_threads.cpp)
target_link_libraries(test_framing_threads PRIVATE vqx_framing GTest::gtest_main)
gtest_discover_tests(test_framing_threads PROPERTIES LABELS concurrency)

add_executable(test_config ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp)
target_link_libraries(test_config PRIVATE vqx_config GTest::gtest_main)
target_compile_definitions(test_config PRIVATE VQX_README_PATH="${CMAKE_SOURCE_DIR}/README.md")
gtest_discover_tests(test_config)
