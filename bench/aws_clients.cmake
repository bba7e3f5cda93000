# Speed of the wire transcription stream against the local emulator.
add_executable(vqx_aws_clients_bench ${CMAKE_CURRENT_LIST_DIR}/aws_clients_bench.cpp)
target_link_libraries(vqx_aws_clients_bench PRIVATE vqx_aws vqx_shared localaws_core benchmark::benchmark)
