-- PUT /api/quote: a priced quote request without a referral code; each one
-- is stored (the body comes from run.sh in QUOTE_BODY).
wrk.method = "PUT"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("QUOTE_BODY")
