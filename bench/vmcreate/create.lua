-- POST /api/v1/vms with a name no other request uses, round robin over the hosts named in
-- the file given after "--"; the token comes from the environment (TARNO_TOKEN).
local threads = 0
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

function init(args)
  hosts = {}
  for line in io.lines(args[1]) do hosts[#hosts + 1] = line end
  n = 0
  headers = {["Authorization"] = "Bearer " .. os.getenv("TARNO_TOKEN"),
             ["Content-Type"] = "application/json"}
end

function request()
  n = n + 1
  local host = hosts[(n + tid) % #hosts + 1]
  local body = '{"host_id":"' .. host .. '","name":"b' .. tid .. '-' .. n .. '"}'
  return wrk.format("POST", "/api/v1/vms", headers, body)
end
