// The template set: mustache templates whose values are inserted as they
// are (the producers of the data escape visitor text themselves).
#include <kainjow/mustache.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "email/email.hpp"

namespace email {

// The folder src/email/templates, built into the program (generated source).
const std::vector<std::pair<std::string_view, std::string_view>>& templateFiles();

namespace {

namespace mstch = kainjow::mustache;

// Empty texts and 0 become false, so that a condition on them fails and
// showing them prints nothing (or "0" for an integer shown as a value).
mstch::data toMustache(const TemplateData::Value& v) {
    struct Visitor {
        mstch::data operator()(const std::string& s) const { return s.empty() ? mstch::data(false) : mstch::data(s); }
        mstch::data operator()(bool b) const { return mstch::data(b); }
        mstch::data operator()(int64_t n) const { return mstch::data(std::to_string(n)); }
        mstch::data operator()(const TemplateData::List& list) const {
            mstch::data out{mstch::data::type::list};
            for (const auto& s : list) out.push_back(mstch::data(s));
            return out;
        }
    };
    return std::visit(Visitor{}, v);
}

std::string identity(const std::string& s) { return s; }

}  // namespace

TemplateData& TemplateData::set(std::string name, Value value) {
    for (auto& [k, v] : fields_) {
        if (k == name) {
            v = std::move(value);
            return *this;
        }
    }
    fields_.emplace_back(std::move(name), std::move(value));
    return *this;
}

struct Templates::Impl {
    std::map<std::string, mstch::mustache, std::less<>> byName;
    // Tells the sets apart in the threads' copies (an address may be reused
    // by a later set).
    uint64_t id = nextId();

    static uint64_t nextId() {
        static std::atomic<uint64_t> last{0};
        return ++last;
    }
};

namespace {

// A rendering changes the template's state, so each thread renders its own
// copy of a shared template, made on its first use and kept: copying the
// parsed template for every message cost more than rendering it.
using ThreadCopies = std::map<std::pair<uint64_t, std::string>, mstch::mustache>;
ThreadCopies& threadCopies() {
    thread_local ThreadCopies copies;
    return copies;
}

mstch::mustache& threadCopy(uint64_t set, const std::string& name, const mstch::mustache& shared) {
    auto& copies = threadCopies();
    auto key = std::pair{set, name};
    auto it = copies.find(key);
    if (it == copies.end()) it = copies.emplace(std::move(key), shared).first;
    return it->second;
}

}  // namespace

Templates::Templates(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Templates::~Templates() = default;

common::Result<std::shared_ptr<const Templates>> Templates::parse(
    const std::vector<std::pair<std::string_view, std::string_view>>& files) {
    auto impl = std::make_unique<Impl>();
    for (const auto& [name, text] : files) {
        mstch::mustache tmpl{std::string(text)};
        if (!tmpl.is_valid()) {
            return common::fail(common::ErrorKind::Parse, fmt::format("template: {}: {}", name, tmpl.error_message()));
        }
        tmpl.set_custom_escape(identity);
        impl->byName.insert_or_assign(std::string(name), std::move(tmpl));
    }
    return std::make_shared<const Templates>(std::move(impl));
}

common::Result<std::shared_ptr<const Templates>> Templates::builtIn() { return parse(templateFiles()); }

std::vector<std::string> Templates::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : impl_->byName) out.push_back(name);
    return out;
}

common::Result<std::string> Templates::render(std::string_view name, const TemplateData& data) const {
    auto it = impl_->byName.find(name);
    if (it == impl_->byName.end()) {
        return common::fail(fmt::format("template: no template {} in the e-mail templates", common::quote(name)));
    }
    mstch::data root;
    if (data.single()) {
        root = toMustache(*data.single());
    } else {
        root = mstch::data(mstch::data::type::object);
        for (const auto& [k, v] : data.fields()) {
            root.set(k, toMustache(v));
            if (const auto* list = std::get_if<TemplateData::List>(&v)) {
                root.set("has" + k, mstch::data(!list->empty()));
            }
        }
    }
    mstch::mustache& tmpl = threadCopy(impl_->id, it->first, it->second);
    std::string out = tmpl.render(root);
    if (!tmpl.is_valid()) {
        // The copy keeps the error: the next message starts from a fresh one.
        auto failed = common::fail(fmt::format("template: {}: {}", name, tmpl.error_message()));
        threadCopies().erase({impl_->id, it->first});
        return failed;
    }
    return out;
}

}  // namespace email
