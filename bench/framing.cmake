# bench_framing: building, parsing and a socket round trip of one client message.
add_executable(bench_framing ${CMAKE_CURRENT_LIST_DIR}/bench_framing.cpp)
target_link_libraries(bench_framing PRIVATE vqx_framing benchmark::benchmark)
