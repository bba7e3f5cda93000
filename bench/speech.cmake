# bench_speech: the JSON result messages (transcription and caption).
add_executable(bench_speech ${CMAKE_CURRENT_LIST_DIR}/bench_speech.cpp)
target_link_libraries(bench_speech PRIVATE vqx_speech benchmark::benchmark)
