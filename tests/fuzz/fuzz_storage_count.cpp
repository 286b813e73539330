// The forwarder's reading of the answer to AT+CPMS? on any text: a count is
// never negative, a failure leaves -1, and a count needs the tag and a comma
// after it.
#include <string>

#include "at_client.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    int count = 12345;
    const int result = parse_storage_count(answer, count);
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(result == 0 ? count >= 0 : count == -1);
    if (result == 0) {
        const size_t tag = answer.find("+CPMS:");
        FUZZ_CHECK(tag != std::string::npos && answer.find(',', tag) != std::string::npos);
    }
    return 0;
}
