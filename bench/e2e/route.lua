-- wrk script of the end-to-end benchmark: one route per run, chosen by
-- E2E_ROUTE (isalive, get_metadata, put_metadata, get_chunkinfo, delete,
-- commitN, getfilepathD), with the bearer token E2E_TOKEN and the seeded
-- rows described by the Lua file E2E_SEED (written by e2e_bench seed).
local route = os.getenv("E2E_ROUTE")
local token = os.getenv("E2E_TOKEN") or ""
local tag = os.getenv("E2E_TAG") or "t"
local seed = dofile(os.getenv("E2E_SEED"))

local threads = {}
function setup(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end

local headers = { ["Content-Type"] = "application/json", ["Authorization"] = "Bearer " .. token }
local path, fixed, seq = nil, nil, 0

local function chunk(i)
  return string.format("%s%012x", seed.chunk_prefix, i)
end

function init(args)
  math.randomseed((tid or 1) * 7919 + os.time())
  if route == "isalive" then
    path = "/api/v1/metadata/isalive"
    headers = {}
    fixed = ""
  elseif route == "get_metadata" then
    path = "/api/v1/objects/get_metadata"
  elseif route == "put_metadata" then
    path = "/api/v1/objects/put_metadata"
  elseif route == "get_chunkinfo" then
    path = "/api/v1/objects/get_chunkinfo"
  elseif route == "delete" then
    path = "/api/v1/objects/delete"
  elseif route:sub(1, 6) == "commit" then
    path = "/api/v1/objects/upload_chunk/commit"
    local n = tonumber(route:sub(7))
    local e = {}
    for i = 0, n - 1 do
      e[#e + 1] = string.format('{"chunkid":"%s","offset":%d}', chunk(i % seed.chunks), i + 1)
    end
    fixed = string.format('{"jobid":%d,"entries":[%s]}', seed.run, table.concat(e, ","))
  elseif route:sub(1, 11) == "getfilepath" then
    path = "/api/v1/metadata/getfilepath"
    fixed = string.format('{"fileid":"e2eb-p-%d"}', tonumber(route:sub(12)))
  else
    error("unknown route " .. route)
  end
  if fixed then
    wrk.method = "POST"
    wrk.path = path
    wrk.body = fixed
    -- Into wrk's own table: it holds the Host header.
    for k, v in pairs(headers) do wrk.headers[k] = v end
  end
end

-- Routes whose body changes per request get a request function; the others
-- send one prepared request (wrk's static mode).
local dynamic = { get_metadata = true, put_metadata = true, get_chunkinfo = true, delete = true }
if dynamic[route] then request = function()
  seq = seq + 1
  local body
  if route == "get_metadata" then
    body = string.format('{"fileid":"e2eb-m-%d"}', math.random(0, seed.meta_files - 1))
  elseif route == "put_metadata" then
    body = string.format('{"runid":%d,"tierid":%d,"entry":{"fileid":"e2eb-u-%d","parentid":"e2eb-d-1",' ..
      '"name":"name-%d","isfile":true,"metadata":{"k":"v","n":2}}}',
      seed.run, seed.tier, math.random(0, seed.put_files - 1), seq)
  elseif route == "get_chunkinfo" then
    body = string.format('{"fileid":"e2eb-c-%d"}', math.random(0, seed.chunk_files - 1))
  elseif route == "delete" then
    body = string.format('{"fileid":"e2eb-del-%s-%d-%d"}', tag, tid, seq)
  end
  return wrk.format("POST", path, headers, body)
end end
