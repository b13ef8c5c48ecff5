// Staff find a quote: GET /api/admin/quotes (filtered, newest first, in
// pages) and GET /api/admin/quotes/:quoteID (one quote as staff need it).
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "admin.hpp"
#include "admin/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "followup/followup.hpp"
#include "invoiceninja/invoiceninja.hpp"

namespace admin {

namespace {

// The values the status filter accepts, letter case included. The error text in listQuotes spells
// them out again, so both must change together.
constexpr std::array<std::string_view, 3> kStatuses = {"new", "converted", "closed"};
// Also written out in the error text of pageQuery, which has to change with it.
constexpr int64_t kMaxLimit = 500;

// The columns of a listed quote, in the order of the item's keys.
constexpr const char* kItemColumns =
    "q.id, q.created_at, q.status, q.name, q.email, q.foodBankName, q.estimate_value_cents, rc.code";

// Writes the fields without the braces, so the caller must have an object open. listQuotes closes
// it straight away, while getQuote goes on with the detail fields. An unpriced quote shows null,
// which keeps it apart from an estimate of 0 cents.
void writeItemFields(common::JsonWriter& w, const AdminQuote& q) {
    w.field("id", q.ID);
    w.field("created_at", common::formatRFC3339(q.CreatedAt));
    w.field("status", q.Status);
    w.field("name", q.Name);
    w.field("email", q.Email);
    w.field("foodBankName", q.FoodBankName);
    w.key("estimate_value_cents");
    if (q.EstimateCents) w.value(*q.EstimateCents);
    else w.null();
    w.key("referral_code");
    if (q.ReferralCode) w.value(*q.ReferralCode);
    else w.null();
}

// Filled by position, in the order of kItemColumns. getQuote_DB repeats these eight in its own
// scan, so a new column has to be added in all three places.
common::Status scanItem(database::Rows& r, AdminQuote& q) {
    return r.scan(q.ID, q.CreatedAt, q.Status, q.Name, q.Email, q.FoodBankName, q.EstimateCents, q.ReferralCode);
}

// The return type converts to the results of both pageQuery and listQuotes, so either can return
// it directly.
std::unexpected<server::Failure> badParameter(std::string_view message) { return server::failJSON(400, message); }

}  // namespace

// An empty parameter counts as absent and leaves the default in place. The first wrong one, in the
// order since, limit, cursor, decides the error.
std::expected<PageQuery, server::Failure> pageQuery(server::Context& c) {
    PageQuery p;
    if (auto since = c.query("since"); since && !since->empty()) {
        auto t = common::parseRFC3339(*since);
        if (!t) return badParameter("since must be an RFC 3339 time such as 2026-03-02T14:05:09Z");
        p.Since = *t;
    }
    if (auto limit = c.query("limit"); limit && !limit->empty()) {
        auto n = common::parseInt64(*limit);
        // Values out of range are refused and not clamped: 0 and 501 both get 400.
        if (!n || *n < 1 || *n > kMaxLimit) return badParameter("limit must be a whole number from 1 to 500");
        p.Limit = *n;
    }
    if (auto cursor = c.query("cursor"); cursor && !cursor->empty()) {
        auto n = common::parseInt64(*cursor);
        // Any positive number passes. It serves only as an upper bound for ids, so the quote it
        // names need not exist any more.
        if (!n || *n < 1) return badParameter("cursor must be a next_cursor of an earlier page");
        p.Before = *n;
    }
    return p;
}

common::Result<AdminQuotePage> listQuotes_DB(const AdminQuoteFilter& f) {
    auto db = database::GetDB(true);
    if (!db) return common::fail(std::move(db.error()));
    // WHERE 1 = 1 lets each filter below add its own AND, whichever of them are set. Each adds its
    // parameter together with its placeholder, which keeps the two in the same order.
    std::string sql = std::string("SELECT ") + kItemColumns +
                      " FROM quote_requests q LEFT JOIN referral_codes rc ON rc.id = q.referral_code_id WHERE 1 = 1";
    std::vector<database::Param> params;
    if (f.Status) {
        sql += " AND q.status = ?";
        params.emplace_back(*f.Status);
    }
    if (f.Email) {
        // The column's collation ignores letter case.
        sql += " AND TRIM(q.email) = ?";
        // listQuotes has trimmed the wanted address and TRIM does so for the stored one, so outer
        // spaces on either side do not prevent a match.
        params.emplace_back(*f.Email);
    }
    if (f.Since) {
        sql += " AND q.created_at >= ?";
        params.emplace_back(*f.Since);
    }
    if (f.Before) {
        // Strictly below, because the quote with this id was the last one on the earlier page.
        sql += " AND q.id < ?";
        params.emplace_back(*f.Before);
    }
    // One more than the page: whether there is a next page.
    sql += " ORDER BY q.id DESC LIMIT ?";
    // A limit of 50 asks for 51 rows. The bound set in pageQuery also keeps this sum far from
    // overflowing.
    params.emplace_back(f.Limit + 1);
    auto quotes = database::collectRows<AdminQuote>((*db)->query(sql, params), scanItem);
    if (!quotes) return common::fail(std::move(quotes.error()));
    AdminQuotePage page;
    page.Quotes = std::move(*quotes);
    // With a limit of 2 and the ids 9, 7 and 4, the 4 is dropped and 7 becomes the cursor; the
    // next page asks for ids below 7 and starts with 4. With only two rows nothing is dropped and
    // there is no cursor.
    page.NextBefore = trimPage(page.Quotes, f.Limit, [](const AdminQuote& q) { return q.ID; });
    return page;
}

common::Result<AdminQuoteDetail> getQuote_DB(int64_t quoteID) {
    // The latest state: staff look a quote up right after changing it.
    auto db = database::GetDB(false);
    if (!db) return common::fail(std::move(db.error()));
    AdminQuoteDetail d;
    std::optional<std::string> estimate, alert, financing;
    bool finished = false;
    // Both LEFT JOINs keep a quote that has no referral code or no redemption; those columns are
    // then NULL and land in optionals. The scan below has to follow this column order exactly.
    auto row = (*db)->queryRow(
        std::string("SELECT ") + kItemColumns +
            ", q.phone, q.families, q.volunteers, q.items, q.billing_frequency, q.estimate_breakdown, rr.status, "
            "q.invoice_ninja_quote_id, q.financing_referred_at, q.alert_state, q.financing_state, "
            "q.followup_finished_at IS NOT NULL "
            "FROM quote_requests q LEFT JOIN referral_codes rc ON rc.id = q.referral_code_id "
            "LEFT JOIN referral_redemptions rr ON rr.quote_request_id = q.id WHERE q.id = ?",
        {quoteID});
    AdminQuote& q = d.Quote;
    if (auto st = row.scan(q.ID, q.CreatedAt, q.Status, q.Name, q.Email, q.FoodBankName, q.EstimateCents, q.ReferralCode,
                           d.Phone, d.Families, d.Volunteers, d.Items, d.BillingFrequency, estimate, d.RedemptionStatus,
                           d.InvoiceNinjaQuoteID, d.FinancingReferredAt, alert, financing, finished);
        !st) {
        return common::fail(std::move(st.error()));
    }
    d.EstimateJson = std::move(estimate);
    // Once the follow-up has finished nothing counts as owed, whatever the two stored states say.
    // Otherwise each state that reads as Owed adds its step, the sales alert first.
    if (!finished) {
        if (quotes::sendStateFrom(alert, quotes::SendState::NotDue) == quotes::SendState::Owed)
            d.FollowUpOwed.push_back(quotes::kStepSalesAlert);
        if (quotes::sendStateFrom(financing, quotes::SendState::NotDue) == quotes::SendState::Owed) {
            d.FollowUpOwed.push_back(quotes::kStepFinancingReferral);
        }
    }
    return d;
}

// Builds the filter from the query, loads one page and writes it. All parameters are checked
// before the database is asked, so a wrong one costs no query.
server::Outcome listQuotes(server::Context& c) {
    AdminQuoteFilter f;
    if (auto status = c.query("status"); status && !status->empty()) {
        if (std::find(kStatuses.begin(), kStatuses.end(), *status) == kStatuses.end()) {
            return badParameter("status must be one of new, converted, closed");
        }
        f.Status = *status;
    }
    if (auto email = c.query("email")) {
        std::string trimmed(common::trimSpace(*email));
        // An address of nothing but spaces sets no filter, so it does not search for quotes with
        // an empty address.
        if (!trimmed.empty()) f.Email = std::move(trimmed);
    }
    auto paging = pageQuery(c);
    if (!paging) return std::unexpected(std::move(paging.error()));
    f.Since = paging->Since;
    f.Before = paging->Before;
    f.Limit = paging->Limit;
    auto page = listQuotes_DB(f);
    if (!page) return server::fail(500, "Error listing quotes. Error {}\n", page.error());
    common::JsonWriter w;
    w.beginObject().key("quotes").beginArray();
    for (const auto& q : page->Quotes) {
        w.beginObject();
        writeItemFields(w, q);
        w.endObject();
    }
    w.endArray();
    // Sent as text, and left out on the last page; a client passes it back unchanged as the cursor
    // parameter.
    if (page->NextBefore) w.field("next_cursor", std::to_string(*page->NextBefore));
    w.endObject();
    c.json(200, w.take());
    return {};
}

server::Outcome getQuote(server::Context& c) {
    auto quoteID = idFromPath(c, "quoteID");
    if (!quoteID) return std::unexpected(std::move(quoteID.error()));
    auto d = getQuote_DB(*quoteID);
    if (!d) {
        if (d.error().is(common::ErrorKind::NoRows)) return server::refuse(404);
        return server::fail(500, "Error loading quote. Error {}\n", d.error());
    }
    // Loaded only once the quote is known to exist, so an unknown id has already got its 404.
    auto history = quoteHistory_DB(*quoteID);
    if (!history) return server::fail(500, "Error loading quote history. Error {}\n", history.error());
    common::JsonWriter w;
    w.beginObject();
    writeItemFields(w, d->Quote);
    w.field("phone", d->Phone);
    w.field("numberOfFamilies", d->Families);
    w.field("numberOfVolunteers", d->Volunteers);
    w.field("numberOfItems", d->Items);
    w.field("billing_frequency", d->BillingFrequency);
    w.key("estimate");
    // The stored breakdown goes in as it is, as part of the answer's JSON and not as a quoted
    // string, so the column must hold valid JSON.
    if (d->EstimateJson) w.raw(*d->EstimateJson);
    else w.null();
    w.key("redemption");
    // The code and the redemption status come from separate joins; unless both are present the
    // whole entry is null.
    if (d->Quote.ReferralCode && d->RedemptionStatus) {
        w.beginObject().field("code", *d->Quote.ReferralCode).field("status", *d->RedemptionStatus).endObject();
    } else {
        w.null();
    }
    w.key("invoice_ninja_quote_id");
    if (d->InvoiceNinjaQuoteID) w.value(*d->InvoiceNinjaQuoteID);
    else w.null();
    w.key("invoice_ninja_quote_url");
    // The client is created only when there is an id to link to. If New() yields none, the URL is
    // null while the id above is still shown.
    auto invoiceNinja = d->InvoiceNinjaQuoteID ? invoiceninja::New() : std::nullopt;
    if (invoiceNinja) w.value(invoiceNinja->QuoteURL(*d->InvoiceNinjaQuoteID));
    else w.null();
    w.key("financing_referred_at");
    if (d->FinancingReferredAt) w.value(common::formatRFC3339(*d->FinancingReferredAt));
    else w.null();
    // This array and the history are written even when empty, so clients need not test for the
    // keys.
    w.key("followup_owed").beginArray();
    for (auto step : d->FollowUpOwed) w.value(step);
    w.endArray();
    w.key("history").beginArray();
    for (const auto& e : *history) writeAuditEntry(w, e);
    w.endArray();
    w.endObject();
    c.json(200, w.take());
    return {};
}

void ListQuotes_HTTP(server::Context& c) { server::answer(c, listQuotes(c)); }
void GetQuote_HTTP(server::Context& c) { server::answer(c, getQuote(c)); }

}  // namespace admin
