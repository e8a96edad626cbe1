#!/usr/bin/env python3
"""Writes signature_cases.json: fixed Qor object-store requests with the URL, the headers and the
Authorization value a correct signer sends for them. The object-store SDK's request tests build
the same requests and must produce the same values; the local Qor store's tests send the listed
wire requests and must accept them (and refuse them once a signed part is changed).

The signer here is written from the description of the "QOR" signature alone, with Python's
standard library, and shares nothing with the C++ tree:

  string to sign = method "\\n" Content-MD5 "\\n" Content-Type "\\n" Date "\\n"
                   canonical x-qor- headers (lower-case prefix only, sorted by name, "name:value\\n")
                   "/" bucket "/" key (raw, not encoded)
                   sub-resources ("?" and the signed parameters sorted by name, "&"-joined,
                   percent-encoded, an empty value as the bare name; "append" with "position"
                   gives "?append&position=" and the raw position)
  Authorization  = "QOR " access key id ":" Base64(HMAC-SHA1(secret, string to sign))

  python3 make_vectors.py          writes signature_cases.json beside this script
  python3 make_vectors.py --check  exit 1 when that file differs from what this script writes
"""
import base64
import email.utils
import hashlib
import hmac
import json
import os
import sys
from urllib.parse import quote

SIGNED_PARAMETERS = frozenset("""
    acl location bucketInfo stat referer cors website restore logging symlink qos uploadId uploads
    partNumber response-content-type response-content-language response-expires
    response-cache-control response-content-disposition response-content-encoding append
    position lifecycle delete copy live status comp vod startTime endTime x-qor-process
    security-token objectMeta versions versionId
""".split())
assert len(SIGNED_PARAMETERS) == 36


def enc(text):
    # Unreserved characters stay; everything else, "/" and blanks included, becomes %XX of UTF-8.
    return quote(text, safe="-_.~")


def by_name(pairs):
    return sorted(pairs, key=lambda kv: kv[0].encode("utf-8"))


def query_text(params, signed, first):
    names = {k for k, _ in params}
    if signed and "append" in names and "position" in names:
        return first + "append&position=" + dict(params)["position"]
    out = ""
    for name, value in by_name([p for p in params if (p[0] in SIGNED_PARAMETERS) == signed]):
        out += (first if not out else "&") + enc(name)
        if value:
            out += "=" + enc(value)
    return out


def build(case):
    headers = dict(case["headers"])
    if case["token"]:
        headers["x-qor-security-token"] = case["token"]
    headers.setdefault("Content-Type", "text/plain")
    headers["Date"] = email.utils.formatdate(case["time"], usegmt=True)

    sub = query_text(case["query"], True, "?")
    other = query_text(case["query"], False, "&" if sub else "?")
    canonical = "".join(f"{k}:{v}\n" for k, v in by_name(
        [(k, v) for k, v in headers.items() if k.startswith("x-qor-")]))
    to_sign = (case["method"] + "\n" + headers.get("Content-MD5", "") + "\n" +
               headers.get("Content-Type", "") + "\n" + headers["Date"] + "\n" + canonical +
               "/" + case["bucket"] + "/" + case["key"] + sub)
    digest = hmac.new(case["secret"].encode("utf-8"), to_sign.encode("utf-8"), hashlib.sha1)
    headers["Authorization"] = ("QOR " + case["access_key"] + ":" +
                                base64.b64encode(digest.digest()).decode("ascii"))

    key = enc(case["key"])
    if case["path_style"]:
        first_host = [p for p in case["endpoint"].split(",") if p][0]
        host = "127.0.0.2"
        target = "/" + case["bucket"] + "/" + key + sub + other
        url = "http://" + first_host + target
    else:
        host = case["bucket"] + "." + case["endpoint"]
        target = "/" + key + sub + other
        url = "http://" + host + target
    return {
        "string_to_sign": to_sign,
        "url": url,
        "host": host,
        "target": target,
        "headers": [[k, v] for k, v in sorted(headers.items())],
    }


def case(name, method, **kw):
    c = {
        "name": name, "method": method, "endpoint": "qor.example.test", "bucket": "vecbkt",
        "key": "k", "path_style": False, "query": [], "headers": {}, "body": "",
        "access_key": "QORKEYEXAMPLE", "secret": "qOrSeCrEt/K7MDENG+bPxRfiEXAMPLEKEY", "token": "",
        "time": 1709622489,
    }
    c.update(kw)
    return c


DELETE_BODY = ('<?xml version="1.0" encoding="UTF-8"?><Delete><Quiet>true</Quiet>'
               '<Object><Key>a</Key></Object><Object><Key>b c</Key></Object></Delete>')


def cases():
    md5 = base64.b64encode(hashlib.md5(DELETE_BODY.encode()).digest()).decode()
    out = [
        case("get object, virtual host", "GET"),
        case("upload part, key with slash and blank", "PUT", key="dir/a b",
             query=[["uploadId", "U"], ["partNumber", "3"]], body="part bytes"),
        case("path style over an endpoint list", "GET", path_style=True,
             endpoint="127.0.0.1:9000,127.0.0.1:9001", key="x/y.bin"),
        case("multi-delete with Content-MD5", "POST", key="", query=[["delete", ""]],
             headers={"Content-MD5": md5, "Content-Type": "application/xml"}, body=DELETE_BODY),
        case("listing: plain parameters are not signed", "GET", key="",
             query=[["prefix", "dir/sub dir/"], ["max-keys", "1000"], ["delimiter", "/"]]),
        case("object meta of a version", "HEAD", key="m",
             query=[["versionId", "v 1+2/3"], ["objectMeta", ""]]),
        case("security token and meta headers", "PUT", key="meta/obj",
             headers={"x-qor-meta-b": "2", "x-qor-meta-a": "one  two",
                      "X-Qor-Meta-Upper": "not canonical",
                      "Content-Type": "application/octet-stream"},
             token="TOKENEXAMPLE/abc+def==", body="hello object"),
        case("append at position 0", "POST", key="logs/app.log",
             query=[["position", "0"], ["append", ""]], body="line\n"),
        case("copy of a non-ASCII key", "PUT",
             key="d\u00e9j\u00e0 vu/\u6587\u4ef6 +%?#&=.txt",
             query=[["copy", ""]], headers={"x-qor-copy-source": "/vecbkt/src%20a"}),
        case("restore, another date", "POST", key="archive/a", query=[["restore", ""]],
             time=1546300800),
        case("encoded sub-resource value beside plain parameters", "GET", key="doc.pdf",
             query=[["response-content-disposition", 'attachment; filename="a b.pdf"'],
                    ["x-param", "keep"], ["response-content-type", "application/pdf"]]),
        case("version listing", "GET", key="",
             query=[["versions", ""], ["key-marker", "k 1"], ["version-id-marker", "v"]]),
    ]
    for c in out:
        c["expect"] = build(c)
    return out


def render():
    return json.dumps(cases(), indent=1, ensure_ascii=False) + "\n"


if __name__ == "__main__":
    text = render()
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "signature_cases.json")
    if sys.argv[1:] == ["--check"]:
        with open(path, encoding="utf-8") as f:
            sys.exit(0 if f.read() == text else 1)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
