-- wrk script of the proxy benchmark: sends GETs with the absolute URI given as the first script
-- argument (a forward proxy's request form) and the Host given as the second, and prints the
-- run's totals as one JSON line for proxy_bench.py.
local request_text

function init(args)
  wrk.headers["Host"] = args[2]
  -- Neither proxy keeps the connection after a reply (the origin answers the proxy's HTTP/1.0
  -- request with Connection: close), so every request is a new connection. Asking for the
  -- close makes the proxy close first, as tinyproxy does unasked: otherwise wrk closes first
  -- after a proxy that passes the origin's Connection: close on, keeps each TIME_WAIT on its
  -- own side and runs short of source ports near 14,000 connections/s, or not, by how full
  -- the system's TIME_WAIT table happens to be from the runs before.
  wrk.headers["Connection"] = "close"
  request_text = wrk.format("GET", args[1])
end

function request()
  return request_text
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    '{"requests":%d,"duration_us":%d,"bytes":%d,"latency_mean_us":%.1f,"errors":' ..
    '{"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d}}\n',
    summary.requests, summary.duration, summary.bytes, latency.mean,
    e.connect, e.read, e.write, e.status, e.timeout))
end
