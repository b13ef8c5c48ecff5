// The strict reader of the estimate request body.
#include "fuzz.hpp"
#include "pricing/estimate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)pricing::parseEstimateRequest(fuzz::text(data, size));
    return 0;
}
