# target vqx_aws_codec: SigV4, event-stream codec, event signer, AwsError, language codes and
# the ASCII text helpers they and the wire clients share.
# Pure code (no I/O, no clock), shared by the wire clients and the local emulator.
add_library(vqx_aws_codec STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SigV4.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EventStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EventSigner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AwsError.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Secrets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LanguageCodes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AsciiText.cpp)
target_include_directories(vqx_aws_codec PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vqx_aws_codec PUBLIC OpenSSL::Crypto ZLIB::ZLIB PRIVATE nlohmann_json::nlohmann_json)
set_target_properties(vqx_aws_codec PROPERTIES POSITION_INDEPENDENT_CODE ON)
