# bench_consumer: the daemon's pipeline-output path, from the consumer call to the socket.
add_executable(bench_consumer ${CMAKE_CURRENT_LIST_DIR}/bench_consumer.cpp)
target_link_libraries(bench_consumer PRIVATE vqx_proxy benchmark::benchmark)
