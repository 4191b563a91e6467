-- Random 1 MiB byte ranges of a 1 GiB file, as a seeking player would ask for them.
local mib = 1048576
math.randomseed(os.time())
request = function()
  local first = math.random(0, 1023) * mib
  return wrk.format("GET", nil, { Range = "bytes=" .. first .. "-" .. (first + mib - 1) })
end
