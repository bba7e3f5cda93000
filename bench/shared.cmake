# bench_shared: executor round trips and the logger's caller-side cost.
add_executable(bench_shared ${CMAKE_CURRENT_LIST_DIR}/bench_shared.cpp)
target_link_libraries(bench_shared PRIVATE vqx_shared benchmark::benchmark)
