/*
 * Carries a stored quote into Invoice Ninja in a fixed order: client, draft quote, the draft's id
 * on the quote's row, then the notes. The client's id feeds both later calls, and whether the
 * draft was created decides what the notes say. Only a missing configuration or an unresolved
 * client ends the run early; later problems are logged and the run goes on with what it has. What
 * the alert needs to know travels in the returned result, never as an error. The text and line
 * builders in between work from the quote and the pricing data alone.
 */
#include "invoice_ninja_sync.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "database/database.hpp"
#include "logging/logger.hpp"
#include "pricing/estimate.hpp"
#include "referrals/referral.hpp"

namespace followup {
namespace {

constexpr std::string_view kTermsKey = "quote_terms_text";

// Compares the normalised frequency, the same form that picks the product key, so a line's note
// and its key agree on the billing period.
bool isYearly(const pricing::PackageLine& line) {
    return pricing::NormalizeBillingFrequency(line.BillingFrequency) == "yearly";
}

// An append reads the client's notes and writes them back with the new
// entry; two at once for one client (two quotes from one address, in one
// copy or two) would keep only one entry. So appends to one client take
// turns under a lock all copies share, waited for a few seconds at most and
// held no longer than its time-out. Without the lock service (Redis does
// not answer) the append goes ahead alone rather than not at all.
constexpr auto kNotesLockWait = std::chrono::seconds(10);
constexpr auto kNotesLockTTL = std::chrono::seconds(30);

// The lock's status and the append's status are kept apart: the closure writes the append's
// outcome to appended, and locked speaks only of the lock. With no lock configured the append runs
// directly, under the caller's deadline alone.
common::Status appendNotesAlone(invoiceninja::Client& client, const std::string& clientID, const std::string& notes,
                                invoiceninja::Deadline deadline, int64_t quoteID, const FollowUpServices& services) {
    if (!services.lock) return client.AppendClientPrivateNotes(deadline, clientID, notes);
    common::Status appended;
    auto append = [&] {
        // Finished well before the lock lapses, so no other append can start
        // in the middle of this one.
        auto latest = invoiceninja::Deadline::clock::now() + kNotesLockTTL - std::chrono::seconds(5);
        // The clock is read inside the closure, so waiting for the lock does not shorten the 25
        // seconds (30 less 5) allowed here. With 40 seconds of the synchronisation left the append
        // gets 25; with 10 left it gets 10.
        appended = client.AppendClientPrivateNotes(std::min(deadline, latest), clientID, notes);
    };
    // The base URL is part of the key, so equal client ids on two Invoice Ninja servers do not
    // wait for each other.
    auto locked = services.lock("foodbank:invoiceninja:notes:" + client.baseURL() + ":" + clientID, kNotesLockWait,
                                kNotesLockTTL, append);
    if (!locked) {
        // A time-out means another append still holds the lock, and writing now could lose one of
        // the two entries. The notes are left unwritten and the caller reports it.
        if (locked.error().is(common::ErrorKind::Timeout)) return locked;
        logging::Printf("Error locking the Invoice Ninja notes of client {} for quote {}. Error {}\n", clientID,
                        quoteID, locked.error());
        append();
    }
    return appended;
}

}  // namespace

// Names, prices and quantities come from the quote's own estimate; the snapshot only supplies
// product keys. An item no longer in the snapshot therefore keeps its line and price, with the
// product key left unset.
std::vector<invoiceninja::LineItem> invoiceNinjaLineItems(const quotes::Quote& quote,
                                                          const pricing::PricingData& snapshot) {
    std::vector<invoiceninja::LineItem> items;
    if (!quote.Priced) return items;
    if (const auto& line = quote.Estimate.Package) {
        invoiceninja::LineItem sub;
        auto pkg = std::find_if(snapshot.Packages->begin(), snapshot.Packages->end(),
                                [&](const pricing::Package& p) { return p.ID == line->ID; });
        if (pkg != snapshot.Packages->end())
            sub.ProductKey = pkg->ProductKeyFor(pricing::NormalizeBillingFrequency(line->BillingFrequency));
        sub.Notes = isYearly(*line) ? line->Name + " subscription, billed annually - one month free (per year)"
                                    : line->Name + " subscription, billed monthly (per month)";
        // The line total already covers the whole billing period, hence a quantity of 1: a yearly
        // total of 110000 cents goes out as one unit at 110000, not as twelve months.
        sub.UnitPriceCents = line->SubscriptionLineTotalCents;
        sub.Quantity = 1;
        items.push_back(std::move(sub));
    }
    for (const auto& hw : quote.Estimate.Hardware) {
        invoiceninja::LineItem item;
        auto it = std::find_if(snapshot.Hardware->begin(), snapshot.Hardware->end(),
                               [&](const pricing::HardwareItem& h) { return h.ID == hw.ID; });
        if (it != snapshot.Hardware->end()) item.ProductKey = it->InvoiceNinjaProductKey;
        item.Notes = hw.Name;
        // Unlike the subscription, hardware is sent as unit price and count, so two units at 15000
        // cents make a line of 30000.
        item.UnitPriceCents = hw.UnitPriceCents;
        item.Quantity = hw.Qty;
        items.push_back(std::move(item));
    }
    return items;
}

// Goes by ReferralApplied, not by whether a code was entered, so a code that was not applied
// promises no credit.
std::string invoiceNinjaPublicNotes(const quotes::Quote& quote) {
    return quote.ReferralApplied ? "A referral credit applies to your subscription once you become a customer." : "";
}

// The limit itself still fits: with packages of 500 and 2000 items, a quote for 2000 gives no
// reason and one for 2001 does. An empty list, or one without a positive MaxItems, leaves largest
// at 0 and gives none either.
std::string customQuoteTechnicalReason(const quotes::Quote& quote, const std::vector<pricing::Package>& packages) {
    int64_t largest = 0;
    for (const auto& p : packages) largest = std::max(largest, p.MaxItems);
    if (largest > 0 && quote.NumberOfItems > largest) {
        return fmt::format(
            "NOTE: the item count ({}) is above our largest package's {} item types. That ceiling is a performance "
            "limit, not a pricing tier - discuss their catalogue size before quoting.",
            quote.NumberOfItems, largest);
    }
    return {};
}

// The failed-creation and custom-quote blocks are independent, so a quote can get both. The
// requested sizes are written out in each because either may be the only place sales finds them on
// the client.
std::string invoiceNinjaPrivateNotes(const quotes::Quote& quote, bool creationFailed,
                                     const std::vector<pricing::Package>& packages) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Website quote request #{}", quote.ID));
    if (quote.ReferralApplied) lines.push_back("Referral code used: " + referrals::NormalizeCode(quote.ReferralCode));
    if (quote.Priced) {
        lines.push_back("Website estimate shown to the requester: " + pricing::FormatCents(quote.EstimateTotalCents()) +
                        " (pre-tax)");
    } else {
        lines.push_back("No website estimate was generated - pricing data was unavailable.");
    }
    if (creationFailed) {
        lines.push_back(fmt::format(
            "Quote creation failed - build manually. Requested: {} families, {} volunteers, {} items; billed {}.",
            quote.NumberOfFamilies, quote.NumberOfVolunteers, quote.NumberOfItems, quote.BillingFrequency));
        if (quote.Estimate.Package) lines.push_back("Recommended package: " + quote.Estimate.Package->Name);
    }
    if (quote.CustomQuoteRequired) {
        lines.push_back(fmt::format(
            "CUSTOM QUOTE REQUIRED - larger than every package. Requested: {} families, {} volunteers, {} items; "
            "billed {}. Subscription needs manual pricing; hardware is quoted.",
            quote.NumberOfFamilies, quote.NumberOfVolunteers, quote.NumberOfItems, quote.BillingFrequency));
        if (auto reason = customQuoteTechnicalReason(quote, packages); !reason.empty()) lines.push_back(reason);
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// The stored id is the trace by which a resumed follow-up knows the draft exists and does not
// create a second one.
common::Status saveInvoiceNinjaQuoteID_DB(int64_t quoteID, const std::string& invoiceNinjaQuoteID) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(db.error());
    auto r = (*db)->exec("UPDATE quote_requests SET invoice_ninja_quote_id = ? WHERE id = ?", {invoiceNinjaQuoteID, quoteID});
    if (!r) return common::fail(r.error());
    return {};
}

// Failure holds a single sentence. A failed draft replaces an earlier client group problem, while
// a notes problem is recorded only when nothing else was, so the most pressing one reaches the
// alert; the log has them all.
quotes::InvoiceNinjaResult syncQuoteToInvoiceNinja(const quotes::Quote& quote, const pricing::PricingData& snapshot,
                                           const FollowUpServices& services) {
    quotes::InvoiceNinjaResult result;
    auto client = services.invoiceNinja();
    if (!client) {
        result.Skipped = true;
        return result;
    }
    // One point in time for all the remote calls, not a limit for each: with the default 45
    // seconds, a client lookup that takes 30 leaves 15 for the draft and the notes.
    const auto deadline = invoiceninja::Deadline::clock::now() + services.syncDeadline;

    auto resolved = client->FindOrCreateClient(
        deadline, invoiceninja::ClientDetails{quote.Name, quote.Email, quote.Phone, quote.FoodBankName});
    if (!resolved || resolved->ID.empty()) {
        // An answer without an id leaves nothing to attach a quote to.
        common::Error err = resolved ? common::Error("invoice ninja returned a client without an id") : resolved.error();
        logging::Printf("Invoice Ninja client resolution failed for quote {}. Error {}\n", quote.ID, err);
        result.Failure = "Could not create or find the client in Invoice Ninja. Build the quote manually.";
        return result;
    }
    const std::string clientID = resolved->ID;
    // The client has an id despite this error, so the draft and the notes still go ahead.
    if (resolved->GroupError) {
        logging::Printf("Invoice Ninja client partially synced for quote {}. Error {}\n", quote.ID,
                        *resolved->GroupError);
        result.Failure = "The Invoice Ninja client was resolved but could not be fully updated - check its client group.";
    }

    std::string terms = snapshot.Config->String(kTermsKey, "");
    // Terms of nothing but white space count as missing. The draft is created regardless, and the
    // flag lets the alert mention it.
    if (common::trimSpace(terms).empty()) {
        logging::Printf("quote_config.{} is missing - creating the Invoice Ninja quote without terms.\n", kTermsKey);
        result.TermsMissing = true;
    }

    auto created = client->CreateDraftQuote(deadline, clientID, invoiceNinjaLineItems(quote, snapshot), terms,
                                            invoiceNinjaPublicNotes(quote));
    bool creationFailed = !created;
    if (!created) {
        logging::Printf("Invoice Ninja draft quote creation failed for quote {}. Error {}\n", quote.ID,
                        created.error());
        result.Failure = "Invoice Ninja quote creation failed - create the quote manually.";
    } else {
        result.QuoteID = created->ID;
        result.Number = created->Number;
        result.QuoteURL = client->QuoteURL(created->ID);
        // Saved before the notes are appended, so an interruption during that call does not lose
        // the draft's id. A failure here is only logged, since the result already carries the id
        // and link.
        if (auto st = saveInvoiceNinjaQuoteID_DB(quote.ID, created->ID); !st) {
            logging::Printf("Error storing Invoice Ninja quote id for quote {}. Error {}\n", quote.ID, st.error());
        }
    }

    // Runs after a failed draft too: that is when the notes carry the details needed to build the
    // quote by hand.
    auto notes = invoiceNinjaPrivateNotes(quote, creationFailed, *snapshot.Packages);
    if (auto st = appendNotesAlone(*client, clientID, notes, deadline, quote.ID, services); !st) {
        logging::Printf("Error appending Invoice Ninja private notes for quote {}. Error {}\n", quote.ID, st.error());
        if (result.Failure.empty()) {
            result.Failure = "Could not append the referral and estimate notes to the Invoice Ninja client.";
        }
    }
    return result;
}

quotes::InvoiceNinjaResult existingInvoiceNinjaQuote(const std::string& quoteID, const FollowUpServices& services) {
    quotes::InvoiceNinjaResult result;
    result.QuoteID = quoteID;
    // Without the settings now there is no address to link; the draft still
    // exists, so the alert does not call the step skipped.
    if (auto client = services.invoiceNinja()) result.QuoteURL = client->QuoteURL(quoteID);
    return result;
}

quotes::InvoiceNinjaResult syncQuoteToInvoiceNinja(const quotes::Quote& quote, const pricing::PricingData& snapshot) {
    return syncQuoteToInvoiceNinja(quote, snapshot, processFollowUpServices());
}

}  // namespace followup
