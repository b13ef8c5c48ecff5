#include "ClientTestimonials/testimonials.hpp"

namespace ClientTestimonials {

// Not built yet: answers 501 Not Implemented.
void GetTestimonials_HTTP(server::Context& c) { c.abortWithStatus(501); }

}  // namespace ClientTestimonials
