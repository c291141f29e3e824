-- Sends the entity tag in the environment variable ETAG as If-None-Match, so that every
-- answer is a 304.
wrk.headers["If-None-Match"] = os.getenv("ETAG")
