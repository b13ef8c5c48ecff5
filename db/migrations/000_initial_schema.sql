-- The first schema of the Velkaro website service: every table it reads or
-- writes, as the first release made them. MariaDB 10.6+ / MySQL 8.
-- Statements are idempotent (CREATE TABLE IF NOT EXISTS), so that a
-- database made before migrations were recorded is taken as it is.

SET NAMES utf8mb4;

-- Pricing settings: one row per key.
CREATE TABLE IF NOT EXISTS quote_config (
    config_key   VARCHAR(100) NOT NULL,
    config_value TEXT         NOT NULL,
    PRIMARY KEY (config_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS quote_packages (
    id                              BIGINT       NOT NULL AUTO_INCREMENT,
    name                            VARCHAR(200) NOT NULL,
    description                     TEXT         NULL,
    max_families                    BIGINT       NOT NULL,
    max_volunteers                  BIGINT       NOT NULL,
    max_items                       BIGINT       NOT NULL,
    monthly_price_cents             BIGINT       NOT NULL,
    yearly_price_cents              BIGINT       NOT NULL,
    invoice_ninja_product_key       VARCHAR(200) NULL,
    invoice_ninja_yearly_product_key VARCHAR(200) NULL,
    sort_order                      BIGINT       NOT NULL DEFAULT 0,
    active                          TINYINT      NOT NULL DEFAULT 1,
    PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS quote_hardware (
    id                        BIGINT       NOT NULL AUTO_INCREMENT,
    sku                       VARCHAR(100) NOT NULL,
    name                      VARCHAR(200) NOT NULL,
    description               TEXT         NULL,
    unit_price_cents          BIGINT       NOT NULL,
    invoice_ninja_product_key VARCHAR(200) NULL,
    sort_order                BIGINT       NOT NULL DEFAULT 0,
    active                    TINYINT      NOT NULL DEFAULT 1,
    PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS financing_providers (
    id               BIGINT       NOT NULL AUTO_INCREMENT,
    name             VARCHAR(200) NOT NULL,
    contact_email    VARCHAR(320) NOT NULL,
    question_text    TEXT         NOT NULL,
    consent_text     TEXT         NOT NULL,
    consent_version  VARCHAR(100) NOT NULL,
    no_consent_hint  TEXT         NULL,
    sort_order       BIGINT       NOT NULL DEFAULT 0,
    active           TINYINT      NOT NULL DEFAULT 1,
    PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The product's food banks (this service reads id, Name, Email).
CREATE TABLE IF NOT EXISTS foodbank (
    id    BIGINT       NOT NULL AUTO_INCREMENT,
    Name  VARCHAR(200) NULL,
    Email VARCHAR(320) NULL,
    PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS referral_codes (
    id           BIGINT       NOT NULL AUTO_INCREMENT,
    code         VARCHAR(64)  NOT NULL,
    type         VARCHAR(20)  NOT NULL,
    fbID         BIGINT       NULL,
    partner_name VARCHAR(200) NULL,
    max_uses     INT          NULL,
    use_count    INT          NOT NULL DEFAULT 0,
    active       TINYINT      NOT NULL DEFAULT 1,
    created_by   VARCHAR(100) NULL,
    created_at   DATETIME     NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (id),
    UNIQUE KEY uq_referral_codes_code (code)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS quote_requests (
    id                        BIGINT       NOT NULL AUTO_INCREMENT,
    name                      VARCHAR(300) NOT NULL DEFAULT '',
    email                     VARCHAR(320) NOT NULL DEFAULT '',
    phone                     VARCHAR(100) NOT NULL DEFAULT '',
    foodBankName              VARCHAR(300) NOT NULL DEFAULT '',
    countryID                 BIGINT       NOT NULL DEFAULT 0,
    provinceID                BIGINT       NOT NULL DEFAULT 0,
    families                  BIGINT       NOT NULL DEFAULT 0,
    volunteers                BIGINT       NOT NULL DEFAULT 0,
    items                     BIGINT       NOT NULL DEFAULT 0,
    billing_frequency         VARCHAR(10)  NOT NULL DEFAULT 'monthly',
    package_id                BIGINT       NULL,
    custom_quote_required     TINYINT      NOT NULL DEFAULT 0,
    financing_help            TINYINT      NOT NULL DEFAULT 0,
    financing_provider_id     BIGINT       NULL,
    financing_consent_at      DATETIME(6)  NULL,
    financing_consent_version VARCHAR(100) NULL,
    estimate_value_cents      BIGINT       NULL,
    estimate_breakdown        MEDIUMTEXT   NULL,
    counts_confirmed          TINYINT      NOT NULL DEFAULT 0,
    status                    VARCHAR(20)  NOT NULL DEFAULT 'new',
    referral_code_id          BIGINT       NULL,
    financing_referred_at     DATETIME(6)  NULL,
    invoice_ninja_quote_id    VARCHAR(100) NULL,
    created_at                DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
    PRIMARY KEY (id),
    KEY ix_quote_requests_financing (financing_help, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS quote_request_hardware (
    id               BIGINT NOT NULL AUTO_INCREMENT,
    quote_request_id BIGINT NOT NULL,
    hardware_id      BIGINT NOT NULL,
    qty              BIGINT NOT NULL,
    PRIMARY KEY (id),
    KEY ix_qrh_quote (quote_request_id),
    CONSTRAINT chk_qrh_qty CHECK (qty >= 1)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS referral_redemptions (
    id                    BIGINT      NOT NULL AUTO_INCREMENT,
    code_id               BIGINT      NOT NULL,
    quote_request_id      BIGINT      NOT NULL,
    status                VARCHAR(20) NOT NULL,
    referrer_credit_cents BIGINT      NOT NULL DEFAULT 0,
    referee_credit_cents  BIGINT      NOT NULL DEFAULT 0,
    created_at            DATETIME(6) NOT NULL,
    granted_at            DATETIME(6) NULL,
    PRIMARY KEY (id),
    KEY ix_redemptions_quote (quote_request_id),
    KEY ix_redemptions_code (code_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS newsletter_contacts (
    id           BIGINT       NOT NULL AUTO_INCREMENT,
    first_name   VARCHAR(200) NOT NULL DEFAULT '',
    last_name    VARCHAR(200) NOT NULL DEFAULT '',
    email        VARCHAR(320) NOT NULL,
    organization VARCHAR(300) NOT NULL DEFAULT '',
    active       TINYINT      NOT NULL DEFAULT 1,
    created_at   DATETIME     NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (id),
    UNIQUE KEY uq_newsletter_email (email)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS testimonials (
    id          BIGINT       NOT NULL AUTO_INCREMENT,
    name        VARCHAR(200) NOT NULL,
    work        VARCHAR(300) NOT NULL,
    testimonial TEXT         NOT NULL,
    imagePath   VARCHAR(500) NULL,
    PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS countries (
    id               BIGINT       NOT NULL AUTO_INCREMENT,
    name             VARCHAR(200) NOT NULL,
    customersAllowed TINYINT      NOT NULL DEFAULT 0,
    PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS province (
    id         BIGINT       NOT NULL AUTO_INCREMENT,
    name       VARCHAR(200) NOT NULL,
    country_id BIGINT       NOT NULL,
    PRIMARY KEY (id),
    KEY ix_province_country (country_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
