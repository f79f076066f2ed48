wrk.method = "POST"
wrk.body = "{\"jobid\":1}"
wrk.headers["Content-Type"] = "application/json"
