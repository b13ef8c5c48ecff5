-- POST /api/quote/estimate with a mid-sized food bank and one hardware line
-- (the body comes from run.sh in ESTIMATE_BODY).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("ESTIMATE_BODY")
