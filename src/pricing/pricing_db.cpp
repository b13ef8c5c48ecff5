// Reading the pricing tables. The service never writes them: staff maintain
// them by hand, and only rows with active = 1 are offered.
#include <utility>

#include "database/database.hpp"
#include "pricing/pricing.hpp"

namespace pricing {

namespace {
// The settings are read without ORDER BY or an active filter, so for a key stored twice the row
// that counts is whichever the database returns last.
constexpr std::string_view kConfigSQL = "SELECT config_key, config_value FROM quote_config";
// The column order must match the scan call in loadQuotePackages_DB. COALESCE turns a NULL
// description or product key into an empty string, and id settles ties in sort_order so that the
// list order stays the same between loads.
constexpr std::string_view kPackagesSQL =
    "SELECT id, name, COALESCE(description, ''), max_families, max_volunteers, max_items, monthly_price_cents, "
    "yearly_price_cents, COALESCE(invoice_ninja_product_key, ''), COALESCE(invoice_ninja_yearly_product_key, ''), "
    "sort_order FROM quote_packages WHERE active = 1 ORDER BY sort_order ASC, id ASC";
constexpr std::string_view kHardwareSQL =
    "SELECT id, sku, name, COALESCE(description, ''), unit_price_cents, COALESCE(invoice_ninja_product_key, ''), "
    "sort_order FROM quote_hardware WHERE active = 1 ORDER BY sort_order ASC, id ASC";
// sort_order ranks the rows but is not selected. The ranking matters because
// ActiveFinancingProvider takes the first row: of two with sort_order 1 and ids 4 and 7, that is
// id 4.
constexpr std::string_view kProvidersSQL =
    "SELECT id, name, contact_email, question_text, consent_text, consent_version, COALESCE(no_consent_hint, '') "
    "FROM financing_providers WHERE active = 1 ORDER BY sort_order ASC, id ASC";
}  // namespace

common::Result<Config> loadQuoteConfig_DB(database::DB& db) {
    using Entry = std::pair<std::string, std::string>;
    auto entries = database::collectRows<Entry>(db.query(kConfigSQL),
                                                [](database::Rows& r, Entry& e) { return r.scan(e.first, e.second); });
    if (!entries) return common::fail(std::move(entries.error()));
    Config config;
    // A later row overwrites an earlier one: ("a", "1") then ("a", "2") leaves "2", where insert
    // would keep "1".
    for (auto& [key, value] : *entries) config.insert_or_assign(std::move(key), std::move(value));
    return config;
}

common::Result<std::vector<Package>> loadQuotePackages_DB(database::DB& db) {
    return database::collectRows<Package>(db.query(kPackagesSQL), [](database::Rows& r, Package& p) {
        // The fields follow the select list one by one. Neighbours share a type, so swapping the
        // monthly and yearly price would still compile and quote wrong amounts.
        return r.scan(p.ID, p.Name, p.Description, p.MaxFamilies, p.MaxVolunteers, p.MaxItems, p.MonthlyPriceCents,
                      p.YearlyPriceCents, p.InvoiceNinjaProductKey, p.InvoiceNinjaYearlyProductKey, p.SortOrder);
    });
}

common::Result<std::vector<HardwareItem>> loadQuoteHardware_DB(database::DB& db) {
    return database::collectRows<HardwareItem>(db.query(kHardwareSQL), [](database::Rows& r, HardwareItem& h) {
        return r.scan(h.ID, h.SKU, h.Name, h.Description, h.UnitPriceCents, h.InvoiceNinjaProductKey, h.SortOrder);
    });
}

common::Result<std::vector<FinancingProvider>> loadFinancingProviders_DB(database::DB& db) {
    return database::collectRows<FinancingProvider>(db.query(kProvidersSQL), [](database::Rows& r, FinancingProvider& f) {
        return r.scan(f.ID, f.Name, f.ContactEmail, f.QuestionText, f.ConsentText, f.ConsentVersion, f.NoConsentHint);
    });
}

common::Result<PricingData> loadPricingData_DB() {
    auto db = database::GetDB(true);
    if (!db) return common::fail(std::move(db.error()));
    // Rows are fetched whole before the connection goes back to the pool, so
    // nothing stays open between the statements or on an early return.
    auto config = loadQuoteConfig_DB(**db);
    // An error returned from here on makes PricingCache keep its old snapshot and load time, so
    // the next caller to find it stale starts another load.
    if (!config) return common::fail(std::move(config.error()));
    auto packages = loadQuotePackages_DB(**db);
    if (!packages) return common::fail(std::move(packages.error()));
    auto hardware = loadQuoteHardware_DB(**db);
    if (!hardware) return common::fail(std::move(hardware.error()));
    auto providers = loadFinancingProviders_DB(**db);
    if (!providers) return common::fail(std::move(providers.error()));
    // Reached only when all four parts were read, so a snapshot is not built from a partial load.
    return PricingData(std::move(*config), std::move(*packages), std::move(*hardware), std::move(*providers));
}

}  // namespace pricing
