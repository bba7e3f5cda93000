# vqx_aws: the wire clients of Translate and Polly over libcurl, and the Transcribe Streaming
# client over nghttp2 on the caller's event loop.
add_library(vqx_aws STATIC
  ${CMAKE_CURRENT_LIST_DIR}/WireLog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpTransport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TrustStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TranscribeEvents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamOutcome.cpp
  ${CMAKE_CURRENT_LIST_DIR}/H2Connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/H2StreamCall.cpp
  ${CMAKE_CURRENT_LIST_DIR}/H2StreamClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TranslateWireClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TranslateLanguages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PollyWireClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WireClientFactory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CredentialsProvider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CredentialChain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StsClient.cpp)
find_package(EXPAT REQUIRED)  # STS answers in XML
# vqx_shared is not optional: the stream client runs on its EventLoop and resolves names on
# its WorkerPool, and the wire log goes to its process logger.
target_link_libraries(vqx_aws PUBLIC vqx_aws_codec vqx_shared CURL::libcurl OpenSSL::SSL OpenSSL::Crypto
  PkgConfig::NGHTTP2 nlohmann_json::nlohmann_json Threads::Threads PRIVATE EXPAT::EXPAT)
