-- The audit trail of staff actions that change something: who (the staff
-- token's name, or "staff" for the shared secret) did what to which quote or
-- referral code, at the database's time, with a small JSON detail. Each row
-- is written in the same transaction as the change it records. Safe to run
-- again.

CREATE TABLE IF NOT EXISTS admin_audit (
    id          BIGINT       NOT NULL AUTO_INCREMENT,
    created_at  DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
    actor       VARCHAR(64)  NOT NULL,
    action      VARCHAR(32)  NOT NULL,
    target      VARCHAR(64)  NOT NULL,
    detail      JSON         NOT NULL,
    PRIMARY KEY (id),
    KEY ix_admin_audit_actor (actor, id),
    KEY ix_admin_audit_action (action, id),
    KEY ix_admin_audit_target (target, id),
    KEY ix_admin_audit_created (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
