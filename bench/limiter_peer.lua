-- The nginx+Lua peer of POST /api/quote/estimate (bench/run.sh): the Redis
-- work of the service's global and route limiters for one request, then the
-- estimate's answer from a file. It sends the same keys and commands as the
-- service: per limiter INCRBYFLOAT and EXPIRE of the client's bucket and GET
-- of the two settings, all 8 in one round trip on a kept-alive connection;
-- every 2 s per client (a lua_shared_dict entry that expires) the leak: SET NX
-- of the lock with GET of the lock, the last-leak time and the bucket, then
-- INCRBYFLOAT of minus the amount, SET and EXPIRE of the last-leak time. As
-- in the service, a client's first request starts its local leak time and
-- the leak comes once that is more than 2 s old.
local M = {}

local prefix = "foodbank:client:ratelimiter:"
local limiters = { "global", "QuoteEstimateRateLimiter" }
local redis_port, answer

function M.init(port, answer_file)
  redis_port = tonumber(port)
  local f = assert(io.open(answer_file, "rb"))
  answer = f:read("*a")
  f:close()
end

-- One command in RESP.
local function command(args)
  local out = { "*", #args, "\r\n" }
  for _, a in ipairs(args) do
    a = tostring(a)
    out[#out + 1] = "$" .. #a .. "\r\n" .. a .. "\r\n"
  end
  return table.concat(out)
end

-- One reply: a string, a number, ngx.null, a table (array) or { err = text }
-- for an error reply; nil and the socket's error when the read failed.
local function reply(sock)
  local line, err = sock:receive("*l")
  if not line then return nil, err end
  local kind, rest = line:sub(1, 1), line:sub(2)
  if kind == "+" then return rest end
  if kind == "-" then return { err = rest } end
  if kind == ":" then return tonumber(rest) end
  if kind == "$" then
    local n = tonumber(rest)
    if n < 0 then return ngx.null end
    local data, e = sock:receive(n + 2)
    if not data then return nil, e end
    return data:sub(1, n)
  end
  if kind == "*" then
    local n = tonumber(rest)
    if n < 0 then return ngx.null end
    local t = {}
    for i = 1, n do
      local v, e = reply(sock)
      if v == nil then return nil, e end
      t[i] = v
    end
    return t
  end
  return nil, "unexpected reply " .. line
end

-- All commands in one write, then their replies; the connection goes back to
-- the worker's keepalive pool.
local function round_trip(cmds)
  local sock = ngx.socket.tcp()
  sock:settimeouts(1000, 1000, 1000)
  local ok, err = sock:connect("127.0.0.1", redis_port)
  if not ok then return nil, err end
  local buf = {}
  for i, c in ipairs(cmds) do buf[i] = command(c) end
  ok, err = sock:send(buf)
  if not ok then sock:close(); return nil, err end
  local out = {}
  for i = 1, #cmds do
    local v, e = reply(sock)
    if v == nil then sock:close(); return nil, e end
    out[i] = v
  end
  sock:setkeepalive(60000, 128)
  return out
end

local function uuid()
  return string.format("%08x-%04x-4%03x-%04x-%012x", math.random(0, 0xffffffff), math.random(0, 0xffff),
    math.random(0, 0xfff), 0x8000 + math.random(0, 0x3fff), math.random(0, 0xffffffffffff))
end

-- The leak of the limiters in due (with their local leak times in since):
-- two round trips for all of them. Returns the bucket contents after the
-- leak by limiter index (absent where the lock was taken or nothing leaked).
local function leak(due, since, client, rps)
  local reads, locks = {}, {}
  for _, i in ipairs(due) do
    local name = limiters[i]
    locks[i] = uuid()
    local lock = prefix .. "lock:" .. name .. ":" .. client
    reads[#reads + 1] = { "SET", lock, locks[i], "NX", "EX", 1 }
    reads[#reads + 1] = { "GET", lock }
    reads[#reads + 1] = { "GET", prefix .. "lastLeal:" .. name .. ":" .. client }
    reads[#reads + 1] = { "GET", prefix .. name .. ":" .. client }
  end
  local got = round_trip(reads)
  if not got then return {} end
  local now = ngx.now()
  local writes, after = {}, {}
  for n, i in ipairs(due) do
    local name, at = limiters[i], (n - 1) * 4
    if got[at + 1] == "OK" and got[at + 2] == locks[i] then
      -- Without a last-leak time in Redis, the local one.
      local last = tonumber(got[at + 3])
      last = last and last / 1000 or since[i]
      local count = tonumber(got[at + 4]) or 0
      local amount = math.max(now - last, 0) * rps[i]
      if amount > count then amount = count end
      if amount > 0 then
        local key = prefix .. name .. ":" .. client
        local time_key = prefix .. "lastLeal:" .. name .. ":" .. client
        writes[#writes + 1] = { "INCRBYFLOAT", key, string.format("%.17g", -amount) }
        writes[#writes + 1] = { "SET", time_key, string.format("%d", now * 1000) }
        writes[#writes + 1] = { "EXPIRE", time_key, 300 }
        after[#after + 1] = i
      end
    end
  end
  local out = {}
  if #writes == 0 then return out end
  local wrote = round_trip(writes)
  if not wrote then return out end
  for n, i in ipairs(after) do out[i] = tonumber(wrote[(n - 1) * 3 + 1]) end
  return out
end

function M.estimate()
  local client = ngx.var.http_x_forwarded_for or ngx.var.remote_addr
  local cmds = {}
  for _, name in ipairs(limiters) do
    local key = prefix .. name .. ":" .. client
    cmds[#cmds + 1] = { "INCRBYFLOAT", key, "1" }
    cmds[#cmds + 1] = { "EXPIRE", key, 300 }
    cmds[#cmds + 1] = { "GET", prefix .. "limit:" .. name }
    cmds[#cmds + 1] = { "GET", prefix .. "requestsPerSecond:" .. name }
  end
  local r, err = round_trip(cmds)
  if not r then
    ngx.log(ngx.ERR, "redis: ", err)
    return ngx.exit(500)
  end
  local counts, limits, rps, due, since = {}, {}, {}, {}, {}
  local leaks, now = ngx.shared.leaks, ngx.now()
  for i, name in ipairs(limiters) do
    local at = (i - 1) * 4
    counts[i] = tonumber(r[at + 1]) or 0
    limits[i] = tonumber(r[at + 3]) or 20
    rps[i] = tonumber(r[at + 4]) or 2
    -- The client's local leak time, kept as long as its bucket.
    local key = name .. ":" .. client
    local last = leaks:get(key)
    if not last then
      leaks:set(key, now, 300)
    elseif now - last > 2 then
      leaks:set(key, now, 300)
      due[#due + 1], since[i] = i, last
    end
  end
  if #due > 0 then
    for i, v in pairs(leak(due, since, client, rps)) do counts[i] = v end
  end
  for i = 1, #limiters do
    if counts[i] > limits[i] then return ngx.exit(429) end
  end
  ngx.header["Content-Type"] = "application/json"
  ngx.print(answer)
end

return M
