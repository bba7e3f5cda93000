# vqx_framing: the client wire format and buffer pool. It depends on nothing of ours, so the
# client tool can link it. vqx_config: the configuration file loader (and the address
# literals and client ranges its checker validates); it too needs nothing of ours.
add_library(vqx_framing STATIC ${CMAKE_CURRENT_LIST_DIR}/MessageFraming.cpp)
target_include_directories(vqx_framing PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vqx_framing PUBLIC Threads::Threads)

add_library(vqx_config STATIC ${CMAKE_CURRENT_LIST_DIR}/Configuration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ClientAddresses.cpp)
target_include_directories(vqx_config PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vqx_config PUBLIC nlohmann_json::nlohmann_json)
