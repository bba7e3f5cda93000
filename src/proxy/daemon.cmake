# vqx_proxy: the listener, the connection loops, the client operations and the process
# lifecycle (everything but main, so tests can run it in-process); vqxgated: the daemon.

# Banner values: the build type's tag, the platform, and the last commits that touched the
# daemon, the speech services and the AWS client (captured when the build is configured).
string(TOUPPER "${CMAKE_BUILD_TYPE}" _vqx_build_type)
if(NOT _vqx_build_type)
  set(_vqx_build_type "UNKNOWN")
endif()
set(VQX_BUILD_TAG "[${_vqx_build_type}]")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VQX_PLATFORM "linux_x64")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(VQX_PLATFORM "linux_arm64")
else()
  set(VQX_PLATFORM "linux_${CMAKE_SYSTEM_PROCESSOR}")
endif()
find_package(Git QUIET)
set(_vqx_revisions)
foreach(_vqx_dir src/proxy src/speech src/aws)
  set(_vqx_rev "")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%h --abbrev=8 -- ${_vqx_dir}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _vqx_rev
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _vqx_rc)
    if(NOT _vqx_rc EQUAL 0)
      set(_vqx_rev "")
    endif()
  endif()
  if(NOT _vqx_rev)
    set(_vqx_rev "00000000")
  endif()
  list(APPEND _vqx_revisions ${_vqx_rev})
endforeach()
list(JOIN _vqx_revisions "." VQX_REVISION)
configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildInfo.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/proxy/BuildInfo.h @ONLY)

# sd_notify for the service manager (readiness, stopping, watchdog).
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

add_library(vqx_proxy STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ClientDescriptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ClientListener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ClientOperations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ClientTls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConnectionLoops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Daemon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MetricsServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NetworkSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OutputQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SpareDescriptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StartupCheck.cpp)
target_include_directories(vqx_proxy PUBLIC ${CMAKE_SOURCE_DIR}/src
  PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(vqx_proxy PUBLIC vqx_framing vqx_config vqx_speech vqx_shared
  nlohmann_json::nlohmann_json OpenSSL::SSL Threads::Threads PRIVATE PkgConfig::SYSTEMD)

add_executable(vqxgated ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vqxgated PRIVATE vqx_proxy)
