-- Demo data: every public endpoint shows something real.
SET NAMES utf8mb4;

INSERT INTO quote_config (config_key, config_value) VALUES
  ('outlier_min_families_for_ratio', '20'),
  ('outlier_items_per_family_max', '5'),
  ('outlier_items_message', 'That is a lot of item types for the number of families you serve. Could you double-check the item count?'),
  ('outlier_volunteers_per_family_max', '2'),
  ('outlier_volunteers_message', 'You list more volunteers than we usually see for a food bank of this size. Is the volunteer count right?'),
  ('custom_quote_verify_message', 'Your food bank is larger than our standard packages. Please confirm your numbers so we can prepare a custom quote.'),
  ('custom_quote_message', 'Our team will prepare a custom quote for a food bank of your size.'),
  ('financing_section_enabled', '1'),
  ('referral_credit_referee_cents', '5000'),
  ('referral_credit_referrer_cents', '2500'),
  ('quote_terms_text', 'Prices in Canadian dollars, before tax. Valid for 30 days.')
ON DUPLICATE KEY UPDATE config_value = VALUES(config_value);

INSERT INTO quote_packages (id, name, description, max_families, max_volunteers, max_items, monthly_price_cents,
                            yearly_price_cents, invoice_ninja_product_key, invoice_ninja_yearly_product_key, sort_order, active) VALUES
  (1, 'Starter', 'For small community pantries', 100, 25, 500, 4900, 49000, 'PANTROVIA-STARTER-M', 'PANTROVIA-STARTER-Y', 10, 1),
  (2, 'Community', 'For growing food banks', 400, 80, 2000, 9900, 99000, 'PANTROVIA-COMMUNITY-M', 'PANTROVIA-COMMUNITY-Y', 20, 1),
  (3, 'Regional', 'For regional food banks with several sites', 1500, 300, 8000, 19900, 199000, 'PANTROVIA-REGIONAL-M', 'PANTROVIA-REGIONAL-Y', 30, 1)
ON DUPLICATE KEY UPDATE name = VALUES(name);

INSERT INTO quote_hardware (id, sku, name, description, unit_price_cents, invoice_ninja_product_key, sort_order, active) VALUES
  (3, 'SCN-1', 'Barcode scanner', 'Wireless scanner for intake and distribution', 12999, 'HW-SCANNER', 10, 1),
  (5, 'LBL-2', 'Label printer', 'Thermal printer for shelf and bin labels', 24950, 'HW-LABEL', 20, 1),
  (7, 'TAB-3', 'Check-in tablet', NULL, 39900, 'HW-TABLET', 30, 1)
ON DUPLICATE KEY UPDATE name = VALUES(name);

INSERT INTO financing_providers (id, name, contact_email, question_text, consent_text, consent_version, no_consent_hint, sort_order, active) VALUES
  (1, 'Community Capital Partners', 'referrals@financing.example',
   'Would you like help financing your Pantrovia subscription and hardware?',
   'I agree that Velkaro may share my quote request with Community Capital Partners so they can contact me about financing.',
   '2026-01', 'Without your consent we cannot pass your request on; our sales team can still talk you through options.', 10, 1)
ON DUPLICATE KEY UPDATE name = VALUES(name);

INSERT INTO foodbank (id, Name, Email) VALUES
  (1, 'Riverside Community Food Bank', 'director@riversidefoodbank.example')
ON DUPLICATE KEY UPDATE Name = VALUES(Name);

INSERT INTO referral_codes (code, type, fbID, partner_name, max_uses, use_count, active, created_by) VALUES
  ('RIVERSIDE', 'foodbank', 1, NULL, NULL, 0, 1, 'seed'),
  ('PT-WELCOME', 'partner', NULL, 'Food Banks Network', 100, 0, 1, 'staff')
ON DUPLICATE KEY UPDATE active = VALUES(active);

INSERT INTO testimonials (id, name, work, testimonial, imagePath) VALUES
  (1, 'Amira Haddad', 'Coordinator, Riverside Community Food Bank', 'Pantrovia cut our intake time in half. Volunteers learn it in an afternoon.', '/images/testimonials/amira.jpg'),
  (2, 'Daniel Okafor', 'Operations lead, Northshore Pantry', 'We finally know what is on our shelves without counting by hand every Friday.', NULL),
  (3, 'Marie Tremblay', 'Directrice, Banque alimentaire du Plateau', 'Le suivi des familles et des dons est enfin au même endroit.', '/images/testimonials/marie.jpg'),
  (4, 'Sam Lee', 'Volunteer manager, Eastside Food Hub', 'Scheduling volunteers used to take a whole day a week. Now it takes an hour.', '')
ON DUPLICATE KEY UPDATE name = VALUES(name);

INSERT INTO countries (id, name, customersAllowed) VALUES
  (1, 'Canada', 1),
  (2, 'United States', 0)
ON DUPLICATE KEY UPDATE name = VALUES(name);

INSERT INTO province (id, name, country_id) VALUES
  (1, 'Alberta', 1), (2, 'British Columbia', 1), (3, 'Manitoba', 1), (4, 'New Brunswick', 1),
  (5, 'Newfoundland and Labrador', 1), (6, 'Nova Scotia', 1), (7, 'Ontario', 1), (8, 'Prince Edward Island', 1),
  (9, 'Quebec', 1), (10, 'Saskatchewan', 1), (11, 'Northwest Territories', 1), (12, 'Nunavut', 1), (13, 'Yukon', 1)
ON DUPLICATE KEY UPDATE name = VALUES(name);
