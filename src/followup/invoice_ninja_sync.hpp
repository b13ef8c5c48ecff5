#pragma once
// The Invoice Ninja side of a stored quote request: the requester's client
// (found or created in the customers' group), a draft quote with one line
// for the subscription and one per hardware item, the draft's id on the
// quote request, and a dated note block on the client for sales. Nothing
// here fails the request: each problem becomes one sentence for the sales
// alert and a log line.
// Private to the followup package.
#include <string>
#include <vector>

#include "common/error.hpp"
#include "followup/followup.hpp"
#include "invoiceninja/invoiceninja.hpp"
#include "pricing/pricing.hpp"
#include "quotes/quote.hpp"

namespace followup {

// With the process's own services.
quotes::InvoiceNinjaResult syncQuoteToInvoiceNinja(const quotes::Quote& quote, const pricing::PricingData& snapshot);
quotes::InvoiceNinjaResult syncQuoteToInvoiceNinja(const quotes::Quote& quote, const pricing::PricingData& snapshot,
                                           const FollowUpServices& services);

// The outcome for a draft that an interrupted follow-up already created:
// nothing is asked of Invoice Ninja; the alert links the draft (its number
// is not stored, so it is not shown).
quotes::InvoiceNinjaResult existingInvoiceNinjaQuote(const std::string& quoteID, const FollowUpServices& services);

// The draft's lines: the subscription (when a package fits), then the
// hardware in estimate order; none for an unpriced quote.
std::vector<invoiceninja::LineItem> invoiceNinjaLineItems(const quotes::Quote& quote,
                                                          const pricing::PricingData& snapshot);
// The note block for sales, one line per fact.
std::string invoiceNinjaPrivateNotes(const quotes::Quote& quote, bool creationFailed,
                                     const std::vector<pricing::Package>& packages);
// Why a custom quote needs a conversation, when the item count is beyond
// every package; empty otherwise.
std::string customQuoteTechnicalReason(const quotes::Quote& quote, const std::vector<pricing::Package>& packages);
// The note on the quote the requester sees: the referral credit, when a code
// was redeemed.
std::string invoiceNinjaPublicNotes(const quotes::Quote& quote);

common::Status saveInvoiceNinjaQuoteID_DB(int64_t quoteID, const std::string& invoiceNinjaQuoteID);

}  // namespace followup
