-- Adds what the follow-up of a quote request owes per send (the sales alert,
-- the financing referral), its attempts and the stored Invoice Ninja outcome
-- to a database created before they existed. Safe to run again: it changes
-- nothing once the columns exist.
--
-- Quotes whose follow-up finished owe nothing. An unfinished one owes its
-- alert, and its financing referral when the requester asked for help,
-- consented, and no referral was recorded.

SET @sends_missing := (
    SELECT COUNT(*) = 0 FROM information_schema.COLUMNS
     WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'quote_requests'
       AND COLUMN_NAME = 'alert_state');

SET @sql := IF(@sends_missing,
    'ALTER TABLE quote_requests
         ADD COLUMN alert_state VARCHAR(10) NULL DEFAULT ''owed'',
         ADD COLUMN alert_attempts INT NOT NULL DEFAULT 0,
         ADD COLUMN alert_last_error VARCHAR(1000) NULL,
         ADD COLUMN financing_state VARCHAR(10) NULL,
         ADD COLUMN financing_attempts INT NOT NULL DEFAULT 0,
         ADD COLUMN financing_last_error VARCHAR(1000) NULL,
         ADD COLUMN financing_failure VARCHAR(500) NULL,
         ADD COLUMN followup_next_attempt_at DATETIME(6) NULL,
         ADD COLUMN invoice_ninja_outcome TEXT NULL',
    'DO 0');
PREPARE stmt FROM @sql;
EXECUTE stmt;
DEALLOCATE PREPARE stmt;

SET @sql := IF(@sends_missing,
    'UPDATE quote_requests
        SET alert_state = IF(followup_finished_at IS NULL, ''owed'', NULL),
            financing_state = CASE
                WHEN financing_referred_at IS NOT NULL THEN ''sent''
                WHEN followup_finished_at IS NULL AND financing_help = 1 AND financing_consent_at IS NOT NULL THEN ''owed''
                ELSE NULL END',
    'DO 0');
PREPARE stmt FROM @sql;
EXECUTE stmt;
DEALLOCATE PREPARE stmt;
