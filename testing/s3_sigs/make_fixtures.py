#!/usr/bin/env python3
"""Writes signature_cases.json: V2 and V4 Authorization values that botocore computes for fixed
S3 requests, at fixed times. The SDK's signature tests build the same requests and must produce
the same values.

Run from this folder:  python3 make_fixtures.py
Each case names the request as the SDK's base request describes it (endpoint, bucket, raw key,
addressing style, query parameters, headers, body, region, keys, time); the script builds the URL
the SDK sends and lets botocore sign it.
"""
import datetime
import email.utils
import hashlib
import json
from urllib.parse import quote

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

SUB_RESOURCES = {
    "acl", "delete", "lifecycle", "location", "logging", "notification", "partNumber", "policy",
    "replication", "requestPayment", "response-cache-control", "response-content-disposition",
    "response-content-encoding", "response-content-language", "response-content-type",
    "response-expires", "torrent", "uploadId", "uploads", "versionId", "versioning", "versions",
    "website",
}


def enc(text):
    return quote(text, safe="-_.~")


def enc_key(key):
    # The key in the request path: every segment encoded, the "/" between segments kept.
    return quote(key, safe="-_.~/")


def query_string(params):
    sub = sorted((k, v) for k, v in params if k in SUB_RESOURCES)
    other = sorted((k, v) for k, v in params if k not in SUB_RESOURCES)
    parts = [enc(k) + ("=" + enc(v) if v else "") for k, v in sub + other]
    return ("?" + "&".join(parts)) if parts else ""


def url_of(case):
    key = enc_key(case["key"])
    q = query_string(case["query"])
    if case["path_style"]:
        host = case["endpoint"].split(",")[0].strip()
        return host, f"http://{host}/{case['bucket']}/{key}{q}", f"/{case['bucket']}/{key}"
    host = f"{case['bucket']}.{case['endpoint']}"
    return host, f"http://{host}/{key}{q}", f"/{case['bucket']}/{key}"


def sign(case):
    t = case["time"]
    when = datetime.datetime.fromtimestamp(t, datetime.timezone.utc).replace(tzinfo=None)
    botocore.auth.get_current_datetime = lambda: when
    botocore.auth.HmacV1Auth._get_date = lambda self: email.utils.formatdate(t, usegmt=True)
    creds = Credentials(case["access_key"], case["secret"], case["token"] or None)
    host, url, auth_path = url_of(case)
    body = case["body"].encode("utf-8")
    headers = dict(case["headers"])
    req = AWSRequest(method=case["method"], url=url, data=body, headers=headers)
    if case["sig"] == 2:
        req.auth_path = auth_path
        botocore.auth.HmacV1Auth(creds).add_auth(req)
        return {"Authorization": req.headers["Authorization"], "Date": req.headers["Date"],
                "url": url}
    req.headers["X-Amz-Content-SHA256"] = hashlib.sha256(body).hexdigest()
    botocore.auth.S3SigV4Auth(creds, "s3", case["region"]).add_auth(req)
    return {"Authorization": req.headers["Authorization"], "X-Amz-Date": req.headers["X-Amz-Date"],
            "url": url}


def case(name, sig, method, **kw):
    c = {
        "name": name, "sig": sig, "method": method, "endpoint": "s3.example.test",
        "bucket": "b", "key": "k", "path_style": False, "query": [], "headers": {}, "body": "",
        "region": "us-east-1", "access_key": "AKIDEXAMPLE",
        "secret": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "token": "", "time": 1700000000,
    }
    c.update(kw)
    return c


DELETE_BODY = ('<Delete><Quiet>true</Quiet><Object><Key>a</Key></Object>'
               '<Object><Key>b</Key></Object></Delete>')


def cases():
    import base64
    md5 = base64.b64encode(hashlib.md5(DELETE_BODY.encode()).digest()).decode()
    out = []
    for sig in (2, 4):
        out += [
            case(f"v{sig} get object, virtual host", sig, "GET"),
            case(f"v{sig} get range, path style with port", sig, "GET", path_style=True,
                 endpoint="127.0.0.1:9000", key="dir/a b", headers={"Range": "bytes=0-1048575"}),
            case(f"v{sig} put with storage class and checksum", sig, "PUT", key="data/x.bin",
                 headers={"Content-Type": "application/octet-stream",
                          "x-amz-storage-class": "STANDARD_IA",
                          "x-amz-meta-hash-crc32ecma": "123456"},
                 body="hello object body"),
            case(f"v{sig} upload part", sig, "PUT", path_style=True, endpoint="10.0.0.5:9000",
                 key="big", query=[["partNumber", "3"], ["uploadId", "u1.x-y_z"]],
                 body="part bytes"),
            case(f"v{sig} create upload", sig, "POST", key="big", query=[["uploads", ""]]),
            case(f"v{sig} multi-delete", sig, "POST", key="", query=[["delete", ""]],
                 headers={"Content-MD5": md5}, body=DELETE_BODY),
            case(f"v{sig} versions listing", sig, "GET", key="",
                 query=[["versions", ""], ["prefix", "dir/sub dir/"], ["max-keys", "1000"]]),
            case(f"v{sig} copy with security token", sig, "PUT", key="dst/k",
                 headers={"x-amz-copy-source": "/src/a%2Fb%20c"},
                 token="FQoGZXIvYXdzEXAMPLETOKEN", region="eu-west-1"),
            case(f"v{sig} delete version, utf-8 key", sig, "DELETE", key="d\u00e9j\u00e0 vu",
                 query=[["versionId", "3HL4kqtJlcpXroDTDmJ"]], region="ap-guangzhou",
                 time=1546300800),
        ]
        # Keys whose bytes need care in the path: "/" kept between segments, an empty segment,
        # blanks, "+", "%", "~", non-ASCII text.
        for label, key in (("slashes", "a/b/c.txt"), ("blank and slash", "a/b c"),
                           ("plus", "x+y/z+"), ("percent", "100%/a%2Fb"), ("tilde", "~user/~a"),
                           ("unicode", "d\u00e9j\u00e0/\u65e5\u672c/\u00fc"),
                           ("empty segment", "a//b/"), ("reserved", "q?x=1#f&g;h:i@j,k$l")):
            for path_style in (False, True):
                style = "path style" if path_style else "virtual host"
                out.append(case(f"v{sig} put key with {label}, {style}", sig, "PUT", key=key,
                                path_style=path_style, endpoint="127.0.0.1:7480" if path_style
                                else "s3.example.test", body="x"))
    for c in out:
        c["expect"] = sign(c)
    return out


if __name__ == "__main__":
    with open("signature_cases.json", "w", encoding="utf-8") as f:
        json.dump(cases(), f, indent=1, ensure_ascii=False)
        f.write("\n")
