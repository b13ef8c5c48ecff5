-- POST /api/quote/referral/validate with a code of the demo data.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"code":"RIVERSIDE"}'
