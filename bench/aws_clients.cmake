# Speed of the wire transcription stream (the nghttp2 client on a loop) against the local emulator.
add_executable(vqx_aws_clients_bench ${CMAKE_CURRENT_LIST_DIR}/aws_clients_bench.cpp)
target_link_libraries(vqx_aws_clients_bench PRIVATE vqx_aws vqx_shared localaws_core benchmark::benchmark)
# The stream's own loop comes from the test support headers (support/StreamLoop.h).
target_include_directories(vqx_aws_clients_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
