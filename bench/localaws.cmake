# localaws_load: how many real-time transcription streams the emulator holds on one core.
add_executable(localaws_load ${CMAKE_CURRENT_LIST_DIR}/localaws_load.cpp)
target_link_libraries(localaws_load PRIVATE vqx_aws_codec PkgConfig::NGHTTP2 nlohmann_json::nlohmann_json Threads::Threads)
