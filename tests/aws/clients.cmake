# tests of vqx_aws: request building and response reading without a network, the clients
# against loopback peers that refuse or stay silent, and (when the emulator library is
# there) full calls against localaws on loopback.
add_executable(vqx_aws_wire_tests ${CMAKE_CURRENT_LIST_DIR}/wire_parsing_test.cpp)
target_link_libraries(vqx_aws_wire_tests PRIVATE vqx_aws nlohmann_json::nlohmann_json GTest::gtest_main)
gtest_discover_tests(vqx_aws_wire_tests)

add_executable(vqx_aws_wire_loopback_tests ${CMAKE_CURRENT_LIST_DIR}/wire_loopback_test.cpp)
target_link_libraries(vqx_aws_wire_loopback_tests PRIVATE vqx_aws vqx_test_support GTest::gtest_main)
gtest_discover_tests(vqx_aws_wire_loopback_tests PROPERTIES LABELS concurrency)

if(TARGET localaws_core)
  add_executable(vqx_aws_wire_emulator_tests ${CMAKE_CURRENT_LIST_DIR}/wire_emulator_test.cpp)
  target_link_libraries(vqx_aws_wire_emulator_tests PRIVATE vqx_aws localaws_core vqx_test_support GTest::gtest_main)
  gtest_discover_tests(vqx_aws_wire_emulator_tests PROPERTIES LABELS concurrency)

  add_executable(vqx_aws_wire_tls_tests ${CMAKE_CURRENT_LIST_DIR}/wire_tls_test.cpp)
  target_link_libraries(vqx_aws_wire_tls_tests PRIVATE vqx_aws localaws_core vqx_test_support GTest::gtest_main)
  gtest_discover_tests(vqx_aws_wire_tls_tests PROPERTIES LABELS concurrency)

  add_executable(vqx_aws_credentials_tests ${CMAKE_CURRENT_LIST_DIR}/credentials_test.cpp)
  target_link_libraries(vqx_aws_credentials_tests PRIVATE vqx_aws localaws_core vqx_test_support GTest::gtest_main)
  gtest_discover_tests(vqx_aws_credentials_tests PROPERTIES LABELS concurrency)

  # Credential sources that echo secrets, flood, expire on arrival or never answer.
  add_executable(vqx_aws_hostile_credentials_tests ${CMAKE_CURRENT_LIST_DIR}/hostile_credentials_test.cpp)
  target_link_libraries(vqx_aws_hostile_credentials_tests PRIVATE vqx_aws localaws_core vqx_test_support GTest::gtest_main)
  gtest_discover_tests(vqx_aws_hostile_credentials_tests PROPERTIES LABELS concurrency)
endif()

if(TARGET localaws_core)
  # The event-loop stream client: its calls run on a loop the test starts.
  add_executable(vqx_aws_wire_h2_tests ${CMAKE_CURRENT_LIST_DIR}/wire_h2_test.cpp)
  target_link_libraries(vqx_aws_wire_h2_tests PRIVATE vqx_aws localaws_core vqx_test_support GTest::gtest_main)
  gtest_discover_tests(vqx_aws_wire_h2_tests PROPERTIES LABELS concurrency)
endif()
