-- POST /api/quote/estimate as in estimate.lua, each request from one of
-- 10,000 client addresses (X-Forwarded-For; the service trusts 127.0.0.1).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("ESTIMATE_BODY")

local n = 0
request = function()
  n = n + 1
  local k = n % 10000
  return wrk.format(nil, nil, { ["X-Forwarded-For"] = "10.1." .. math.floor(k / 100) .. "." .. (k % 100) }, nil)
end
