-- Sends each request with a client id of its own (client=bench-1, bench-2, ...), appended to
-- the URL's query, so that a slot's rollout draws a fresh bucket per request.
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, wrk.path .. "&client=bench-" .. n)
end
