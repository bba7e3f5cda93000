# tests of vqx_aws_codec: SigV4 (against AWS's vectors when VQX_TESTDATA_DIR holds them),
# the event-stream codec, the event signer, error building and the name tables.
add_executable(vqx_aws_codec_tests
  ${CMAKE_CURRENT_LIST_DIR}/sigv4_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eventstream_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_signer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_error_test.cpp)
target_link_libraries(vqx_aws_codec_tests PRIVATE vqx_aws_codec nlohmann_json::nlohmann_json GTest::gtest_main)
target_compile_definitions(vqx_aws_codec_tests PRIVATE VQX_TESTDATA_DIR="${VQX_TESTDATA_DIR}")
gtest_discover_tests(vqx_aws_codec_tests)

add_executable(vqx_aws_codec_concurrency_tests ${CMAKE_CURRENT_LIST_DIR}/codec_concurrency_test.cpp)
target_link_libraries(vqx_aws_codec_concurrency_tests PRIVATE vqx_aws_codec Threads::Threads GTest::gtest_main)
gtest_discover_tests(vqx_aws_codec_concurrency_tests PROPERTIES LABELS concurrency)
