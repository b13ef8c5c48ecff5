#pragma once
// A stand-in for Invoice Ninja: a loopback HTTP server that keeps client
// groups, clients and quotes in memory and answers the API paths the service
// uses (/api/v1/group_settings, /api/v1/clients, /api/v1/quotes) the way
// Invoice Ninja does, records every request, and lets a test script
// failures for a method and path.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http.hpp"

namespace testsupport {

class FakeInvoiceNinja {
public:
    struct Contact {
        std::string firstName, lastName, email, phone;
    };
    struct Client {
        std::string id, name, privateNotes, groupID;
        std::vector<Contact> contacts;
    };
    struct Quote {
        std::string id, number, clientID;
        std::string body;  // the request body that created it
    };

    explicit FakeInvoiceNinja(std::string token = "in-test-token");

    std::string baseURL() const { return http_.baseURL(); }
    const std::string& token() const { return token_; }

    std::string addGroup(const std::string& name);
    std::string addClient(Client c);
    std::vector<std::pair<std::string, std::string>> groups() const;  // (id, name)
    std::vector<Client> clients() const;
    std::vector<Quote> quotes() const;

    // The next `times` requests with this method whose path (without query)
    // starts with pathPrefix get this answer instead of the usual one. When
    // several scripts match, the one added last answers.
    void failNext(const std::string& method, const std::string& pathPrefix, FakeAnswer answer, int times = 1);
    // Every request with this method and path prefix gets this answer.
    void alwaysAnswer(const std::string& method, const std::string& pathPrefix, FakeAnswer answer);
    // The next `times` such requests are carried out as usual (a client or a
    // quote is created), but answered only after the delay.
    void answerLate(const std::string& method, const std::string& pathPrefix, std::chrono::milliseconds delay,
                    int times = 1);

    std::vector<RecordedRequest> requests() const { return http_.requests(); }
    size_t connections() const { return http_.connections(); }

private:
    struct Script {
        std::string method, prefix;
        FakeAnswer answer;
        int times;  // -1: always
        bool carriedOut = false;  // handled as usual, answered after answer.delay
    };
    FakeAnswer handle(const RecordedRequest& r);
    // The usual answer, the state changed as Invoice Ninja would (mu_ held).
    FakeAnswer carryOut(const RecordedRequest& r, const std::string& path);
    std::string clientJson(const Client& c) const;

    std::string token_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> groups_;
    std::vector<Client> clients_;
    std::vector<Quote> quotes_;
    std::vector<Script> scripts_;
    int nextID_ = 1;
    FakeHttpServer http_;  // last: stops before the state it reads goes
};

}  // namespace testsupport
