// Form bodies, url-encoded or multipart: the first line is the Content-Type,
// the rest the body.
#include "fuzz.hpp"
#include "server/form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto p = fuzz::parts(fuzz::text(data, size), 2);
    for (std::string_view key : {"type", "data[email]", ""}) {
        if (auto v = server::formValue(p[0], p[1], key)) fuzz::require(v->size() <= p[1].size(), "form value longer than the body");
    }
    return 0;
}
