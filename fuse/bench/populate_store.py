#!/usr/bin/env python3
"""Fills a bucket of the local Qor store with many small objects, fast (signed PUTs over
keep-alive connections from several threads). Used by mount_bench.sh for the large listings.

  populate_store.py ENDPOINT KEY_ID SECRET BUCKET PREFIX COUNT [THREADS]
"""
import base64
import hashlib
import hmac
import http.client
import sys
import threading
from email.utils import formatdate


def sign(secret, method, ctype, date, resource):
    text = "%s\n\n%s\n%s\n%s" % (method, ctype, date, resource)
    mac = hmac.new(secret.encode(), text.encode(), hashlib.sha1).digest()
    return base64.b64encode(mac).decode()


def main():
    endpoint, key_id, secret, bucket, prefix, count = sys.argv[1:7]
    threads = int(sys.argv[7]) if len(sys.argv) > 7 else 16
    count = int(count)
    host, port = endpoint.rsplit(":", 1)
    failures = []

    def work(first):
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        for i in range(first, count, threads):
            resource = "/%s/%s%d" % (bucket, prefix, i)
            date = formatdate(usegmt=True)
            ctype = "application/octet-stream"
            headers = {"Date": date, "Content-Type": ctype,
                       "Authorization": "QOR %s:%s" % (key_id, sign(secret, "PUT", ctype, date,
                                                                      resource))}
            conn.request("PUT", resource, body=b"x", headers=headers)
            reply = conn.getresponse()
            reply.read()
            if reply.status != 200:
                failures.append((resource, reply.status))
                return

    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    if failures:
        print("populate_store: %s answered %d" % failures[0], file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
