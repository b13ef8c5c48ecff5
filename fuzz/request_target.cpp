// The request target: splitting and decoding, the trailing-slash redirect,
// the request log's masking, and the query decoder.
#include "fuzz.hpp"
#include "server/form.hpp"
#include "server/request_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view target = fuzz::text(data, size);
    if (auto t = server::splitTarget(target)) {
        std::string location = server::redirectLocation(*t);
        // Whatever the target decodes to, the redirect carries only what was
        // sent: it never holds a byte that could end the header.
        if (server::headerTextAllowed(target)) fuzz::require(server::headerTextAllowed(location), "redirect location holds CR, LF or NUL");
        std::string body = server::redirectBody(location);
        fuzz::require(body.find('<', 1) == body.find("</a>"), "redirect body holds markup from the target");
        (void)server::queryValue(t->query, "secret");
    }
    std::string logged = server::loggedTarget(target);
    fuzz::require(logged.size() <= target.size() + target.size() / 2 + 1, "logged target grew");
    for (bool plus : {false, true}) {
        if (auto d = server::percentDecode(target, plus)) fuzz::require(d->size() <= target.size(), "decoding grew the text");
    }
    return 0;
}
