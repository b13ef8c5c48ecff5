-- Adds the follow-up state of quote requests to a database created before it
-- existed: followup_finished_at, followup_claimed_until and their index.
-- Safe to run again: it changes nothing once the columns exist.
--
-- Quotes already stored count as followed up (their follow-up ran, or was
-- lost, before resuming existed), so that the first copy with the resume
-- pass does not alert sales about them a second time.

SET @followup_missing := (
    SELECT COUNT(*) = 0 FROM information_schema.COLUMNS
     WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'quote_requests'
       AND COLUMN_NAME = 'followup_finished_at');

SET @sql := IF(@followup_missing,
    'ALTER TABLE quote_requests
         ADD COLUMN followup_finished_at DATETIME(6) NULL,
         ADD COLUMN followup_claimed_until DATETIME(6) NULL,
         ADD KEY ix_quote_requests_followup (followup_finished_at, created_at)',
    'DO 0');
PREPARE stmt FROM @sql;
EXECUTE stmt;
DEALLOCATE PREPARE stmt;

SET @sql := IF(@followup_missing,
    'UPDATE quote_requests SET followup_finished_at = created_at WHERE followup_finished_at IS NULL',
    'DO 0');
PREPARE stmt FROM @sql;
EXECUTE stmt;
DEALLOCATE PREPARE stmt;
