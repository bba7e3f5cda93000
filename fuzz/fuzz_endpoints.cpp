// Where a service is reached: the endpoint override and the region of the configuration
// (the first line of the input is the region, the rest the override), and the HTTP/2
// authority split into host and port. An accepted endpoint is one curl can be given
// without surprise: no line breaks, no credentials, a host.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aws/H2Connection.h"
#include "aws/HttpTransport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    awswire::ClientConfiguration config;
    config.region = input.substr(0, newline);
    config.endpointOverride = newline == std::string::npos ? "" : input.substr(newline + 1);
    awswire::Endpoint endpoint;
    std::string error;
    if (awswire::resolveEndpoint(config, "translate", endpoint, error)) {
        if (endpoint.host.empty() || endpoint.baseUrl.empty()) std::abort();
        for (char c : endpoint.baseUrl + endpoint.host)
            if (c == '\r' || c == '\n' || c == '\0' || c == '@' || c == ' ') std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    for (bool tls : {false, true}) {
        awswire::H2Target target;
        if (awswire::splitAuthority(input, tls, target) && (target.host.empty() || target.port.empty())) std::abort();
    }
    return 0;
}
