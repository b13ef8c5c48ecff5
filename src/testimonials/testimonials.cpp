/*
 * Serves the testimonials request, from the query parameters to the JSON answer. The parameters
 * are parsed first, so a malformed limit is refused before the database is touched. The rows are
 * then read and cut to the limit in memory, so a random order is drawn over the whole table and
 * the limit takes a sample of it.
 */
#include "testimonials/testimonials.hpp"

#include <optional>

#include "common/text.hpp"
#include "database/database.hpp"
#include "server/failure.hpp"

namespace testimonials {
namespace {

// Caps one answer: limit=80 still yields at most 50 entries.
constexpr int64_t kMaxTestimonials = 50;

}  // namespace

common::Result<std::vector<Testimonial>> GetTestimonials_DB(bool randomize) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(std::move(db.error()));
    std::string sql = "SELECT id, name, work, testimonial, imagePath FROM testimonials";
    if (randomize) sql += " ORDER BY RAND()";
    return database::collectRows<Testimonial>((*db)->query(sql), [](database::Rows& r, Testimonial& t) {
        // Scanned through an optional because the column may be NULL; t.ImagePath then keeps its
        // empty default.
        std::optional<std::string> image;
        auto st = r.scan(t.ID, t.Name, t.Work, t.Testimonial, image);
        if (image) t.ImagePath = std::move(*image);
        return st;
    });
}

void writeJson(common::JsonWriter& w, const std::vector<Testimonial>& list) {
    w.beginArray();
    for (const auto& t : list) {
        w.beginObject();
        w.field("id", t.ID);
        w.field("name", t.Name);
        w.field("testimonial", t.Testimonial);
        w.field("work", t.Work);
        if (!t.ImagePath.empty()) w.field("imagePath", t.ImagePath);
        w.endObject();
    }
    w.endArray();
}

namespace {

server::Outcome getTestimonials(server::Context& c) {
    std::string limitText = c.query("limit").value_or("3");
    auto limit = common::parseInt64(limitText);
    if (!limit) return server::fail(400, "Error parsing limit. Error {}\n", common::atoiError(limitText));
    // Other values, such as random=yes, leave the order to the database.
    auto random = c.query("random");
    bool randomize = random && (*random == "true" || *random == "1");

    auto list = GetTestimonials_DB(randomize);
    if (!list) return server::fail(500, "Error getting testimonials. Error {}\n", list.error());
    // A negative limit keeps nothing.
    size_t keep = static_cast<size_t>(std::clamp<int64_t>(*limit, 0, kMaxTestimonials));
    // Only shrinks: resizing a shorter list would append blank testimonials.
    if (list->size() > keep) list->resize(keep);

    common::JsonWriter w;
    writeJson(w, *list);
    c.json(200, w.take());
    return {};
}

}  // namespace

void GetTestimonials_HTTP(server::Context& c) { server::answer(c, getTestimonials(c)); }

}  // namespace testimonials
