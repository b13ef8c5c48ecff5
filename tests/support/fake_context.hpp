#pragma once
// A Context for calling handlers directly, without a server: set the request
// fields, run a chain, then look at what was answered.
#include <map>
#include <string>
#include <vector>

#include "server/chain.hpp"
#include "server/context.hpp"

namespace testsupport {

class FakeContext : public server::Context {
public:
    // Request, set by the test.
    std::string reqMethod = "GET";
    std::string reqPath = "/";
    std::string reqQuery;  // without '?', e.g. "limit=5&random=1"
    std::string reqBody;
    std::map<std::string, std::string> reqHeaders;  // names as given; looked up case-insensitively
    std::map<std::string, std::string> params;
    std::string ip = "192.0.2.1";

    // Answer, read by the test.
    int answerStatus = 200;
    std::string answerBody;
    std::string contentType;
    std::map<std::string, std::string> answerHeaders;
    bool wrote = false;

    // Runs handlers as a chain on this context.
    void run(server::HandlerChain chain);

    std::string_view method() const override { return reqMethod; }
    std::string_view path() const override { return reqPath; }
    std::string_view target() const override;
    std::string_view body() const override { return reqBody; }
    std::optional<std::string_view> header(std::string_view name) const override;
    std::optional<std::string> query(std::string_view key) const override;
    std::string param(std::string_view name) const override;
    std::optional<std::string> postForm(std::string_view key) const override;
    const std::string& clientIP() const override { return ip; }

    void setHeader(std::string_view name, std::string_view value) override;
    void respond(int status, std::string_view contentType, std::string body) override;
    void abortWithStatus(int status) override;
    void abort() override { aborted_ = true; }
    bool isAborted() const override { return aborted_; }
    int status() const override { return answerStatus; }
    void next() override;

private:
    server::HandlerChain handlers_;
    server::ChainRunner chain_;
    bool aborted_ = false;
    mutable std::string targetCache_;
};

}  // namespace testsupport
