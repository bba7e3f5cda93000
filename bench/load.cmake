# bench_load: N real-time clients against vqxgated and localaws on loopback (see README).
add_executable(bench_load
  ${CMAKE_CURRENT_LIST_DIR}/load/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/LoadClients.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/Servers.cpp)
target_include_directories(bench_load PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(bench_load PRIVATE vqx_framing localaws_core CURL::libcurl nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(bench_load PRIVATE
  VQXGATED_PATH="$<TARGET_FILE:vqxgated>" LOCALAWS_PATH="$<TARGET_FILE:localaws>")
add_dependencies(bench_load vqxgated localaws)
