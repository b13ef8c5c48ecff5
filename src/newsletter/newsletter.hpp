#pragma once
// Newsletter signups: stored in newsletter_contacts, pushed to a Mailchimp
// audience in the background, and marked inactive when Mailchimp reports an
// unsubscribe through its webhook.
// Private to the newsletter package.
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace newsletter {

// One signup as the website sends it.
struct Newsletter {
    std::string FirstName;     // "first_name"
    std::string LastName;      // "last_name"
    std::string Email;         // "email"
    std::string Organization;  // "organization"
    bool Active = false;       // never read from or written to JSON; true once stored
};

// Reads a signup from a request body. Unknown keys are ignored, missing keys
// stay empty; an empty body, text that is not JSON, a value of the wrong
// JSON type or a text longer than its column is an error.
common::Result<Newsletter> readNewsletter(std::string_view body);

// Inserts the contact, or updates the names and organisation of a stored
// address and makes it active again.
common::Status SaveNewsletter_DB(const Newsletter& n);
// Marks the contact with this address inactive (no row: no change, no error).
common::Status SetNewsletterInactive_DB(const std::string& email);

struct mailchimpMergeFields {
    std::string FirstName;     // "FNAME"
    std::string LastName;      // "LNAME"
    std::string Organization;  // "ORG"
};

// The member document sent to Mailchimp.
struct mailchimpPayload {
    std::string EmailAddress;               // "email_address", letter case kept
    std::string StatusIfNew = "subscribed";  // "status_if_new"
    std::string Status;                     // "status": subscribed / unsubscribed
    mailchimpMergeFields MergeFields;       // "merge_fields"
};

mailchimpPayload buildMailchimpPayload(const Newsletter& n);
// JSON with keys email_address, status_if_new, status, merge_fields{FNAME, LNAME, ORG}.
std::string toJson(const mailchimpPayload& p);

// Mailchimp's member id of an address: MD5 of the lower-cased address, as 32
// lower-case hexadecimal digits.
std::string subscriberHash(std::string_view email);

// Creates or updates the contact in the Mailchimp audience. Reads
// MAILCHIMP_API_KEY and MAILCHIMP_LIST_ID (and the optional
// MAILCHIMP_API_BASE_URL) on every call; reports only to the log.
void SyncSubscriber(const Newsletter& n);

// SyncSubscriber with a chosen limit on the whole request (10 seconds there).
void syncSubscriber(const Newsletter& n, std::chrono::milliseconds timeout);

}  // namespace newsletter
