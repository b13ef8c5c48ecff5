#pragma once
// Customer testimonials shown on the website.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "server/context.hpp"

namespace testimonials {

struct Testimonial {
    int64_t ID = 0;
    std::string Name;         // the person quoted
    std::string Testimonial;  // the quotation
    std::string Work;         // shown with the name
    std::string ImagePath;    // empty when the column is NULL; left out of the JSON when empty
};

// Every testimonial from the main pool; in a fresh random order when
// randomize is set, otherwise in the database's own order.
common::Result<std::vector<Testimonial>> GetTestimonials_DB(bool randomize);

// The JSON array of the testimonials (keys id, name, testimonial, work, imagePath).
void writeJson(common::JsonWriter& w, const std::vector<Testimonial>& list);

// GET /api/testimonials
void GetTestimonials_HTTP(server::Context& c);

}  // namespace testimonials
