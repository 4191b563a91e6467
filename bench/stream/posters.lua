-- Random cached posters out of COUNT, as a wall of stills scrolled through asks for them.
-- wrk ... -s posters.lua URL -- PATTERN COUNT, where PATTERN holds one %d (1..COUNT).
local pattern, count
function init(args)
  pattern = args[1]
  count = tonumber(args[2])
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 1000)
end
request = function()
  return wrk.format("GET", string.format(pattern, math.random(1, count)))
end
