-- Look-ups of every slot of bench-0 in turn (path form): BRANCHES (environment, 1 when unset)
-- branches from 12.x on, each with every channel, arch (with its bit) and os, as bench-seed
-- fills them.
local channels = {"beta", "nightly", "rc", "stable"}
local arches = {{"386", "32"}, {"amd64", "64"}, {"arm64", "64"}, {"armv7", "32"}, {"ppc64le", "64"}}
local oses = {"freebsd", "linux", "macos", "windows"}
local branches = tonumber(os.getenv("BRANCHES") or "") or 1
local n = 0

request = function()
  local i = n
  n = n + 1
  local o = oses[i % 4 + 1]
  i = math.floor(i / 4)
  local a = arches[i % 5 + 1]
  i = math.floor(i / 5)
  local c = channels[i % 4 + 1]
  i = math.floor(i / 4)
  local path = string.format("/v1/latest/bench-0/%d.x/%s/%s/%s/%s", 12 + i % branches, c, a[1],
    a[2], o)
  return wrk.format("GET", path)
end
