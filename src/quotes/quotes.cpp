/*
 * Takes a quote submission from request to stored rows and answer. requestQuote first looks for an
 * earlier submission under the same Idempotency-Key, then parses, prices and settles financing on
 * one Quote that the steps change in place, saves it and starts the follow-up. The order matters:
 * pricing reduces the hardware list that SaveQuote_DB stores, and the follow-up starts only after
 * the commit. A failed pricing load does not stop a submission, which is then stored unpriced. A
 * save that fails under a key leads to a second look for a repeat.
 */
#include "quotes/quotes.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>


#include "common/json.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "database/tx_guard.hpp"
#include "handlers.hpp"
#include "logging/logger.hpp"
#include "quotes/handoff.hpp"
#include "quotes/http.hpp"
#include "redemption.hpp"
#include "referrals/referral.hpp"

namespace quotes {

// The quantity is tested before the id is remembered, so a dropped line does not block a later
// one: {7, 0}, {7, 2}, {7, 5} becomes {7, 2}. Kept lines stay in their order.
std::vector<pricing::HardwareSelection> sanitizeHardwareSelections(
    const std::vector<pricing::HardwareSelection>& selections) {
    std::vector<pricing::HardwareSelection> kept;
    std::unordered_set<int64_t> seen;
    for (const auto& s : selections) {
        if (s.Qty <= 0) continue;
        if (!seen.insert(s.HardwareID).second) continue;
        kept.push_back(s);
    }
    return kept;
}

common::Status applyPricing(Quote& quote, const pricing::PricingData& pricing) {
    quote.Priced = true;
    auto estimate = pricing::BuildEstimate(*pricing.Packages, pricing.HardwareByID(), pricing.CustomQuoteMessage(),
                                  quote.NumberOfFamilies, quote.NumberOfVolunteers, quote.NumberOfItems,
                                  quote.BillingFrequency, quote.Hardware);
    // The quote is only partly filled at this point, with Priced already true, so a caller must
    // not store it; requestQuote answers 400 instead.
    if (!estimate) return common::fail(std::move(estimate.error()));
    quote.Estimate = std::move(*estimate);
    quote.CustomQuoteRequired = quote.Estimate.CustomQuoteRequired;
    quote.Warnings = pricing::DetectWarnings(*pricing.Config, quote.NumberOfFamilies, quote.NumberOfVolunteers,
                                    quote.NumberOfItems, quote.CustomQuoteRequired);
    // A confirmation counts only if there was something to confirm: without warnings, a true from
    // the client becomes false.
    quote.CountsConfirmed = quote.CountsConfirmed && !quote.Warnings.empty();
    quote.PackageID = quote.Estimate.Package ? std::optional<int64_t>(quote.Estimate.Package->ID) : std::nullopt;
    // Rebuilt from the estimate's lines, so that the rows stored later match the priced ones. This
    // must follow BuildEstimate, which takes the client's list.
    quote.Hardware.clear();
    for (const auto& line : quote.Estimate.Hardware) quote.Hardware.push_back({line.ID, line.Qty});
    return {};
}

namespace {

database::Param flag(bool b) { return int64_t{b ? 1 : 0}; }

}  // namespace

// Finding no row is a normal result and gives an empty optional, so callers can tell a free key
// from a failed lookup. Age is measured by the database's clock, and a referral counts as applied
// when the row has a referral_code_id.
common::Result<std::optional<EarlierSubmission>> findSubmission_DB(const std::string& key) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(std::move(db.error()));
    EarlierSubmission earlier;
    auto st = (*db)->queryRow(
                       "SELECT idempotency_digest, referral_code_id IS NOT NULL, "
                       "created_at < NOW(6) - INTERVAL 24 HOUR FROM quote_requests WHERE idempotency_key = ?",
                       {key})
                  .scan(earlier.digest, earlier.referralApplied, earlier.expired);
    if (!st) {
        if (st.error().is(common::ErrorKind::NoRows)) return std::optional<EarlierSubmission>();
        return common::fail(std::move(st.error()));
    }
    return std::optional<EarlierSubmission>(std::move(earlier));
}

// Clears key and digest together and keeps the quote row itself. The age test stands in both
// statements, so naming a key less than 24 hours old changes nothing and still succeeds.
common::Status dropExpiredIdempotencyKeys_DB(std::optional<std::string> key) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(std::move(db.error()));
    auto r = key ? (*db)->exec(
                       "UPDATE quote_requests SET idempotency_key = NULL, idempotency_digest = NULL "
                       "WHERE idempotency_key = ? AND created_at < NOW(6) - INTERVAL 24 HOUR",
                       {*key})
                 : (*db)->exec(
                       "UPDATE quote_requests SET idempotency_key = NULL, idempotency_digest = NULL "
                       "WHERE idempotency_key IS NOT NULL AND created_at < NOW(6) - INTERVAL 24 HOUR");
    if (!r) return common::fail(std::move(r.error()));
    return {};
}

common::Result<FollowUpState> SaveQuote_DB(Quote& quote, const pricing::Config& config, std::chrono::milliseconds lease,
                                           const IdempotencyKey* key) {
    auto tx = database::GetTx();
    if (!tx) return common::fail(std::move(tx.error()));
    database::TxGuard guard(*tx, "quote");

    // NULL in both estimate columns marks an unpriced quote, which a total of 0 would not tell
    // apart from a priced one.
    database::Param estimateTotal = database::Null{};
    database::Param estimateJson = database::Null{};
    if (quote.Priced) {
        estimateJson = pricing::toJson(quote.Estimate);
        estimateTotal = quote.EstimateTotalCents();
    }
    database::Param consentAt = database::Null{};
    database::Param consentVersion = database::Null{};
    // Time and version are stored as a pair: consent without a known version leaves both NULL.
    if (quote.FinancingConsent && !quote.FinancingVersion.empty()) {
        consentAt = std::chrono::system_clock::now();
        consentVersion = quote.FinancingVersion;
    }

    // The live follow-up holds the row from the start, by the database's
    // clock like every lease.
    database::TimePoint leaseUntil;
    // Taken before the query, so a lease counted locally from here does not outlast the one in the
    // row by the time the query took.
    const auto leaseAsked = std::chrono::steady_clock::now();
    if (auto st = tx->queryRow("SELECT NOW(6) + INTERVAL ? MICROSECOND",
                               {int64_t(std::chrono::duration_cast<std::chrono::microseconds>(lease).count())})
                      .scan(leaseUntil);
        !st) {
        return common::fail(std::move(st.error()));
    }
    // Worked out before the insert because financing_state is stored with the row itself.
    FollowUpState followUp = initialFollowUpState(quote, leaseUntil);
    followUp.leaseSetAt = leaseAsked;
    // Values are bound by position: 19 before the two literals and 4 after them, in the order of
    // the column list. Key and digest are both set or both NULL.
    auto ins = tx->exec(
        "INSERT INTO quote_requests (name, email, phone, foodBankName, countryID, provinceID, families, volunteers, "
        "items, billing_frequency, package_id, custom_quote_required, financing_help, financing_provider_id, "
        "financing_consent_at, financing_consent_version, estimate_value_cents, estimate_breakdown, "
        "counts_confirmed, status, alert_state, financing_state, followup_claimed_until, idempotency_key, "
        "idempotency_digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'new', 'owed', ?, ?, ?, ?)",
        {quote.Name, quote.Email, quote.Phone, quote.FoodBankName, quote.CountryID, quote.ProvinceID,
         quote.NumberOfFamilies, quote.NumberOfVolunteers, quote.NumberOfItems, quote.BillingFrequency,
         database::opt(quote.PackageID), flag(quote.CustomQuoteRequired), flag(quote.FinancingHelp),
         database::opt(quote.FinancingProviderID), consentAt, consentVersion, estimateTotal, estimateJson,
         flag(quote.CountsConfirmed), database::opt(sendStateName(followUp.financing)), leaseUntil,
         key ? database::Param(key->key) : database::Param(database::Null{}),
         key ? database::Param(key->digest) : database::Param(database::Null{})});
    if (!ins) return common::fail(std::move(ins.error()));
    quote.ID = ins->lastInsertId;

    for (const auto& h : quote.Hardware) {
        auto r = tx->exec("INSERT INTO quote_request_hardware (quote_request_id, hardware_id, qty) VALUES (?, ?, ?)",
                          {quote.ID, h.HardwareID, h.Qty});
        if (!r) return common::fail(std::move(r.error()));
    }

    // Uses the quote's own transaction, so a redemption cannot outlast a quote that is rolled
    // back. The two refusals below go on to the commit; other errors return before it.
    auto redeemed = redeemReferralCode(*tx, quote, config);
    if (redeemed) {
        quote.ReferralApplied = *redeemed != 0;
    } else if (redeemed.error().is(common::ErrorKind::NotRedeemable)) {
        quote.ReferralApplied = false;
    } else if (redeemed.error().is(common::ErrorKind::SelfReferral)) {
        quote.ReferralApplied = false;
        logging::Printf("Rejected self-referral attempt on quote from {} using code {}\n",
                        common::quote(quote.FoodBankName), common::quote(referrals::NormalizeCode(quote.ReferralCode)));
    } else {
        return common::fail(std::move(redeemed.error()));
    }
    // The state goes back only after a successful commit, so no follow-up starts for a quote that
    // was not stored.
    if (auto st = tx->commit(); !st) return common::fail(std::move(st.error()));
    return followUp;
}

namespace {

constexpr size_t kMaxIdempotencyKey = 100;

// The submission's key: 1 to 100 visible ASCII characters.
std::expected<std::optional<IdempotencyKey>, server::Failure> idempotencyKey(server::Context& c) {
    auto header = c.header("Idempotency-Key");
    if (!header) return std::nullopt;
    // Space (0x20) and DEL (0x7f) are out, and so are bytes from 0x80 up: where char is signed
    // they are negative and fail the first test, otherwise they fail the second.
    const bool visible = std::all_of(header->begin(), header->end(), [](char ch) { return ch > 0x20 && ch < 0x7f; });
    // all_of is true for an empty range, so an empty header needs its own test.
    if (header->empty() || header->size() > kMaxIdempotencyKey || !visible) {
        return server::failJSON(400, "Idempotency-Key must be 1 to 100 visible ASCII characters");
    }
    // The digest covers the raw bytes, so the same JSON with other spacing counts as another body.
    return IdempotencyKey{std::string(*header), common::sha256Hex(c.body())};
}

void answerStored(server::Context& c, bool referralApplied) {
    common::JsonWriter w;
    w.beginObject().field("referral_applied", referralApplied).endObject();
    c.json(200, w.take());
}

// A repeat of a stored submission gets the first one's answer and stores,
// redeems and alerts nothing; the same key with another body is refused.
// false: nothing is stored under the key.
std::expected<bool, server::Failure> answerRepeat(server::Context& c, const IdempotencyKey& key) {
    auto earlier = findSubmission_DB(key.key);
    if (!earlier) {
        return server::fail(500, "Error looking up an earlier quote submission. Error {}\n", earlier.error());
    }
    if (!*earlier) return false;
    // Comes before the digest test, so a key older than 24 hours may return with another body.
    if ((*earlier)->expired) {
        // Free the key for this submission; a pass forgets old keys anyway.
        if (auto st = dropExpiredIdempotencyKeys_DB(key.key); !st) {
            return server::fail(500, "Error looking up an earlier quote submission. Error {}\n", st.error());
        }
        return false;
    }
    if ((*earlier)->digest != key.digest) {
        return server::failJSON(422, "this Idempotency-Key was sent before with another request body");
    }
    answerStored(c, (*earlier)->referralApplied);
    return true;
}

}  // namespace

// An empty Outcome means that the answer is already written; failures are returned for
// RequestQuote_HTTP to answer.
server::Outcome requestQuote(server::Context& c, const pricing::PricingSource& loadPricing) {
    auto key = idempotencyKey(c);
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key) {
        auto repeated = answerRepeat(c, **key);
        if (!repeated) return std::unexpected(std::move(repeated.error()));
        if (*repeated) return {};
    }

    auto parsed = parseQuote(c.body());
    if (!parsed) return server::fail(400, "Error parsing quote. Error {}\n", parsed.error());
    Quote& quote = *parsed;
    // Normalized before pricing, so the stored frequency is the one the estimate was made with.
    quote.BillingFrequency = pricing::NormalizeBillingFrequency(quote.BillingFrequency);
    quote.Hardware = sanitizeHardwareSelections(quote.Hardware);

    // Stays default-made if the load fails. The steps below still use it, and the save
    // dereferences its Config, which therefore must not be null even then.
    pricing::PricingData snapshot;
    if (auto pricing = loadPricing(); !pricing) {
        logging::Printf("Error loading pricing data for quote submission, saving unpriced. Error {}\n",
                        pricing.error());
    } else {
        snapshot = std::move(*pricing);
        if (auto st = applyPricing(quote, snapshot); !st) {
            // Counts or quantities so large that the amounts leave the money
            // range: the document is as unusable as an unreadable one.
            return server::fail(400, "Error parsing quote. Error {}\n", st.error());
        }
    }
    resolveFinancing(quote, snapshot);

    // Points into key, which lives until the function returns; null when the header was not sent.
    const IdempotencyKey* stored = *key ? &**key : nullptr;
    auto followUp = SaveQuote_DB(quote, *snapshot.Config, processFollowUpSettings().lease, stored);
    if (!followUp && stored) {
        // The same key may have been stored meanwhile by a concurrent repeat
        // (the insert waited for its transaction and found the key taken, or
        // the database chose this one to give way): then this is a repeat.
        auto repeated = answerRepeat(c, **key);
        // The submission that got in first may have had another body; then this returns the 422
        // from answerRepeat.
        if (!repeated) return std::unexpected(std::move(repeated.error()));
        if (*repeated) return {};
        // Not stored yet: another repeat holds the key in a transaction still
        // running, or it rolled back and the repeats that waited for it met
        // in a deadlock or waited past the lock time-out. The client sends
        // it again, as after any concurrent repeat.
        if (followUp.error().is(common::ErrorKind::DuplicateKey) || followUp.error().is(common::ErrorKind::Conflict)) {
            return server::failJSON(409, "a submission with this Idempotency-Key is being stored; send it again shortly");
        }
    }
    // Also reached with a key, when no earlier quote was found and the error is neither a
    // duplicate key nor a conflict.
    if (!followUp) return server::fail(500, "Error saving quote. Error {}\n", followUp.error());

    startFollowUp(quote, snapshot, std::move(*followUp));
    answerStored(c, quote.ReferralApplied);
    return {};
}

void RequestQuote_HTTP(server::Context& c, const pricing::PricingSource& loadPricing) {
    server::answer(c, requestQuote(c, loadPricing));
}

}  // namespace quotes
