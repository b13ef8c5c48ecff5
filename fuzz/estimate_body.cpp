// The strict reader of the estimate request body.
#include "fuzz.hpp"
#include "quotes/estimate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)quotes::parseEstimateRequest(fuzz::text(data, size));
    return 0;
}
