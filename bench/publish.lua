-- Publishes in a loop: each request replaces the release of one of the seeded slots of
-- bench-0, branch 12.x, channel stable, amd64/64 (the four OSes in turn) with a new version,
-- so the manifest keeps its size. PUBLISH_LIMIT (environment), when set, stops the thread
-- after that many answers (run it with one thread: wrk -t1). BRANCHES (environment), when
-- set, spreads the publishes over that many branches, 12.x and the ones after it in turn.
local oses = {"windows", "linux", "macos", "freebsd"}
local branches = tonumber(os.getenv("BRANCHES") or "")
local sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
local n = 0
local limit = tonumber(os.getenv("PUBLISH_LIMIT") or "")
local answered = 0

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

request = function()
  n = n + 1
  local branch = branches and string.format("%d.x", 12 + n % branches) or "12.x"
  local body = string.format(
    '{"product":"bench-0","branch":"%s","channel":"stable","arch":"amd64","bit":"64",' ..
    '"os":"%s","release":{"version":"12.9.%d","build":"%d",' ..
    '"released_at":"2025-10-15T12:34:56.5+02:00",' ..
    '"notes_url":"https://dl.example.com/bench-0/12.x/12.9.%d/release-notes.html",' ..
    '"assets":[{"url":"https://dl.example.com/bench-0/12.x/12.9.%d/setup.exe",' ..
    '"sha256":"%s","size_bytes":%d,"content_type":"application/octet-stream"}]}}',
    branch, oses[n % 4 + 1], n, 90000 + n, n, n, sha, 50000000 + n)
  return wrk.format(nil, nil, nil, body)
end

if limit then
  response = function()
    answered = answered + 1
    if answered >= limit then wrk.thread:stop() end
  end
end
