// The success answers of DescribeVoices and TranslateText, fed arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aws/PollyWireClient.h"
#include "aws/TranslateWireClient.h"

// The same body goes to both parsers. error is cleared between them, so a refusal by the second
// parser cannot pass on the first parser's message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string error;
    awswire::DescribeVoicesResult voices;
    if (!awswire::parseDescribeVoices(body, voices, error) && error.empty()) std::abort();
    awswire::TranslateTextResult translated;
    error.clear();
    if (!awswire::parseTranslateResponse(body, translated, error) && error.empty()) std::abort();
    return 0;
}
