#pragma once
#include "server/context.hpp"

namespace ClientTestimonials {

// GET /api/testimonials
void GetTestimonials_HTTP(server::Context& c);

}  // namespace ClientTestimonials
