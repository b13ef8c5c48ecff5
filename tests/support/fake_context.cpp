/*
 * Runs a handler chain on request fields held in memory and keeps the answer in public fields.
 * run() refills the chain and starts it, and next() lets a handler continue that same chain. The
 * answer fields are not reset between runs, so a second run starts with the values the first one
 * left.
 */
#include "support/fake_context.hpp"

#include "common/text.hpp"
#include "server/form.hpp"

namespace testsupport {
void FakeContext::run(server::HandlerChain chain) {
    handlers_ = std::move(chain);
    aborted_ = false;
    chain_.clear();
    chain_.add(handlers_);
    chain_.next(*this);
}

void FakeContext::next() { chain_.next(*this); }

std::string_view FakeContext::target() const {
    // Kept in a member because the returned view must outlive the call; the next call rewrites it.
    // Path "/a" with query "x=1" gives "/a?x=1".
    targetCache_ = reqQuery.empty() ? reqPath : reqPath + "?" + reqQuery;
    return targetCache_;
}

std::optional<std::string_view> FakeContext::header(std::string_view name) const {
    for (const auto& [k, v] : reqHeaders) {
        if (common::equalFold(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::optional<std::string> FakeContext::query(std::string_view key) const { return server::queryValue(reqQuery, key); }

std::string FakeContext::param(std::string_view name) const {
    auto it = params.find(std::string(name));
    return it == params.end() ? std::string() : it->second;
}

std::optional<std::string> FakeContext::postForm(std::string_view key) const {
    // With a Content-Type the server's form decoding applies (url-encoded or
    // multipart); without one the body is read as url-encoded.
    if (auto ct = header("Content-Type")) return server::formValue(*ct, reqBody, key);
    return server::queryValue(reqBody, key);
}

void FakeContext::setHeader(std::string_view name, std::string_view value) {
    // Replaces an earlier value only when the name has the same letter case, unlike the lookup in
    // header().
    answerHeaders[std::string(name)] = std::string(value);
}

void FakeContext::respond(int status, std::string_view ct, std::string body) {
    answerStatus = status;
    contentType = std::string(ct);
    answerBody = std::move(body);
    wrote = true;
}

void FakeContext::abortWithStatus(int status) {
    answerStatus = status;
    wrote = true;
    aborted_ = true;
}

}  // namespace testsupport
