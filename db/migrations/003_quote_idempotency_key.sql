-- Adds the Idempotency-Key of a quote submission (and the digest of the
-- body it came with) to a database created before they existed. Safe to run
-- again: it changes nothing once the columns exist. Quotes stored before
-- have no key.

SET @key_missing := (
    SELECT COUNT(*) = 0 FROM information_schema.COLUMNS
     WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'quote_requests'
       AND COLUMN_NAME = 'idempotency_key');

SET @sql := IF(@key_missing,
    'ALTER TABLE quote_requests
         ADD COLUMN idempotency_key VARCHAR(100) CHARACTER SET ascii COLLATE ascii_bin NULL,
         ADD COLUMN idempotency_digest CHAR(64) CHARACTER SET ascii NULL,
         ADD UNIQUE KEY ux_quote_requests_idempotency (idempotency_key)',
    'DO 0');
PREPARE stmt FROM @sql;
EXECUTE stmt;
DEALLOCATE PREPARE stmt;
