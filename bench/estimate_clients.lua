-- POST /api/quote/estimate as in estimate.lua, each request from one of
-- 10,000 client addresses (X-Forwarded-For; the service trusts 127.0.0.1).
-- Each wrk thread walks the addresses from a place of its own, so that one
-- client's requests come one after another, as a real client's would; in
-- step, every client would send two requests at the same instant.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("ESTIMATE_BODY")

local threads = 0
function setup(thread)
  thread:set("n", threads * 4999)
  threads = threads + 1
end

n = 0
request = function()
  n = n + 1
  local k = n % 10000
  return wrk.format(nil, nil, { ["X-Forwarded-For"] = "10.1." .. math.floor(k / 100) .. "." .. (k % 100) }, nil)
end
