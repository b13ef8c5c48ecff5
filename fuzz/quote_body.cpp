// The strict reader of the quote request body.
#include "fuzz.hpp"
#include "quotes/quote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto q = quotes::parseQuote(fuzz::text(data, size));
    if (q) fuzz::require(q->Name.size() <= 4 * 300, "a name over its column was accepted");
    return 0;
}
