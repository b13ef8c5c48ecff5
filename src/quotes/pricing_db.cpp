// Reading the pricing tables. The service never writes them: staff maintain
// them by hand, and only rows with active = 1 are offered.
#include <utility>

#include "database/database.hpp"
#include "quotes/pricing.hpp"

namespace quotes {

namespace {
// There is no active filter here: every row of quote_config is read, and a setting is switched by
// its value.
constexpr std::string_view kConfigSQL = "SELECT config_key, config_value FROM quote_config";
// The columns must stay in the order of the scan in loadQuotePackages_DB, which matches them by
// position. COALESCE turns a NULL text into an empty one before it reaches the fields, and id
// breaks ties in sort_order, so equal rows keep a fixed order.
constexpr std::string_view kPackagesSQL =
    "SELECT id, name, COALESCE(description, ''), max_families, max_volunteers, max_items, monthly_price_cents, "
    "yearly_price_cents, COALESCE(invoice_ninja_product_key, ''), COALESCE(invoice_ninja_yearly_product_key, ''), "
    "sort_order FROM quote_packages WHERE active = 1 ORDER BY sort_order ASC, id ASC";
// The column order is tied to the scan in loadQuoteHardware_DB in the same way.
constexpr std::string_view kHardwareSQL =
    "SELECT id, sku, name, COALESCE(description, ''), unit_price_cents, COALESCE(invoice_ninja_product_key, ''), "
    "sort_order FROM quote_hardware WHERE active = 1 ORDER BY sort_order ASC, id ASC";
// The order decides more than display: ActiveFinancingProvider takes the first row, so of two
// providers with sort_order 1 and 2 the one with 1 is used, and with equal sort_order the lower id
// wins.
constexpr std::string_view kProvidersSQL =
    "SELECT id, name, contact_email, question_text, consent_text, consent_version, COALESCE(no_consent_hint, '') "
    "FROM financing_providers WHERE active = 1 ORDER BY sort_order ASC, id ASC";
}  // namespace

common::Result<Config> loadQuoteConfig_DB(database::DB& db) {
    auto rows = db.query(kConfigSQL);
    if (!rows) return std::unexpected(std::move(rows.error()));
    Config config;
    while (rows->next()) {
        std::string key, value;
        if (auto st = rows->scan(key, value); !st) return std::unexpected(std::move(st.error()));
        // If a key is read twice, the later row's value is kept.
        config.insert_or_assign(std::move(key), std::move(value));
    }
    return config;
}

// One row that cannot be scanned fails the whole list. The packages read so far are dropped, so a
// caller never gets a partial offer.
common::Result<std::vector<Package>> loadQuotePackages_DB(database::DB& db) {
    auto rows = db.query(kPackagesSQL);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<Package> packages;
    // The result is already fetched whole, so its size is known before the first next().
    packages.reserve(rows->size());
    while (rows->next()) {
        Package p;
        auto st = rows->scan(p.ID, p.Name, p.Description, p.MaxFamilies, p.MaxVolunteers, p.MaxItems,
                             p.MonthlyPriceCents, p.YearlyPriceCents, p.InvoiceNinjaProductKey,
                             p.InvoiceNinjaYearlyProductKey, p.SortOrder);
        if (!st) return std::unexpected(std::move(st.error()));
        packages.push_back(std::move(p));
    }
    return packages;
}

common::Result<std::vector<HardwareItem>> loadQuoteHardware_DB(database::DB& db) {
    auto rows = db.query(kHardwareSQL);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<HardwareItem> hardware;
    hardware.reserve(rows->size());
    while (rows->next()) {
        // Made anew for each row, because push_back moves the filled one away.
        HardwareItem h;
        auto st = rows->scan(h.ID, h.SKU, h.Name, h.Description, h.UnitPriceCents, h.InvoiceNinjaProductKey,
                             h.SortOrder);
        if (!st) return std::unexpected(std::move(st.error()));
        hardware.push_back(std::move(h));
    }
    return hardware;
}

common::Result<std::vector<FinancingProvider>> loadFinancingProviders_DB(database::DB& db) {
    auto rows = db.query(kProvidersSQL);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<FinancingProvider> providers;
    providers.reserve(rows->size());
    while (rows->next()) {
        FinancingProvider f;
        auto st = rows->scan(f.ID, f.Name, f.ContactEmail, f.QuestionText, f.ConsentText, f.ConsentVersion,
                             f.NoConsentHint);
        if (!st) return std::unexpected(std::move(st.error()));
        providers.push_back(std::move(f));
    }
    return providers;
}

// Delivers all four parts or none: the first failing step returns its error, and LoadPricingData
// then keeps serving its previous snapshot if it has one.
common::Result<PricingData> loadPricingData_DB() {
    auto db = database::GetDB(true);
    if (!db) return std::unexpected(std::move(db.error()));
    // Rows are fetched whole before the connection goes back to the pool, so
    // nothing stays open between the statements or on an early return.
    auto config = loadQuoteConfig_DB(**db);
    if (!config) return std::unexpected(std::move(config.error()));
    auto packages = loadQuotePackages_DB(**db);
    if (!packages) return std::unexpected(std::move(packages.error()));
    auto hardware = loadQuoteHardware_DB(**db);
    if (!hardware) return std::unexpected(std::move(hardware.error()));
    auto providers = loadFinancingProviders_DB(**db);
    if (!providers) return std::unexpected(std::move(providers.error()));
    // The snapshot is built only here, after the last part has loaded, and the parts are moved
    // into it rather than copied.
    return PricingData(std::move(*config), std::move(*packages), std::move(*hardware), std::move(*providers));
}

}  // namespace quotes
