# bench_aws_codec: signed audio events per second, event-stream decoding throughput and
# SigV4 request signing, all on one core.
add_executable(bench_aws_codec ${CMAKE_CURRENT_LIST_DIR}/bench_aws_codec.cpp)
target_link_libraries(bench_aws_codec PRIVATE vqx_aws_codec benchmark::benchmark)
