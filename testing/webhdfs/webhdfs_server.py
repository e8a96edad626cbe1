#!/usr/bin/env python3
"""A small WebHDFS server over a local directory, for tests.

Speaks the public WebHDFS REST protocol under /webhdfs/v1: the name-node operations answer
directly or with a 307 redirect to a "data node" URL on the same server (OPEN, CREATE, APPEND),
errors are RemoteException JSON replies. Data-node bodies (CREATE, APPEND with Content-Length or
chunked transfer encoding, and OPEN replies) are streamed, not held in memory. /requests lists the
requests seen, each with the client's port (which shows kept connections). Owners, groups and permissions are kept in a side table.

Usage: webhdfs_server.py --root DIR [--standby] [--batch N]
Prints "PORT <n>" on stdout once it listens on 127.0.0.1.

Fault controls: PUT /control?fail=OP&exception=NAME&status=CODE makes the next request of that op
fail with the given RemoteException; PUT /control?fail_datanode=N fails the next N data-node
requests with 500 (a write's body is read first); PUT /control?max_read=N caps OPEN replies; PUT /control?drop=OP closes the connection of the next request of that op without a reply;
PUT /control?standby=true|false switches standby mode; PUT
/control?delay_ms=N delays every reply.
"""
import argparse
import json
import os
import shutil
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = "/webhdfs/v1"
SUPERUSER = "hdfs"


class State:
    def __init__(self, root, standby, batch):
        self.root = os.path.realpath(root)
        self.standby = standby
        self.batch = batch
        self.lock = threading.Lock()
        self.meta = {"/": {"owner": SUPERUSER, "group": "supergroup", "perm": 0o777}}
        self.fail = {}
        self.fail_datanode = 0
        self.delay_ms = 0
        self.max_read = 0
        self.drop = set()
        self.requests = []


class RemoteError(Exception):
    def __init__(self, status, exception, message):
        super().__init__(message)
        self.status = status
        self.exception = exception
        self.message = message


JAVA = {
    "FileNotFoundException": "java.io.FileNotFoundException",
    "AccessControlException": "org.apache.hadoop.security.AccessControlException",
    "FileAlreadyExistsException": "org.apache.hadoop.fs.FileAlreadyExistsException",
    "AlreadyBeingCreatedException": "org.apache.hadoop.hdfs.protocol.AlreadyBeingCreatedException",
    "StandbyException": "org.apache.hadoop.ipc.StandbyException",
    "UnsupportedOperationException": "java.lang.UnsupportedOperationException",
    "IllegalArgumentException": "java.lang.IllegalArgumentException",
    "IOException": "java.io.IOException",
}


def norm(path):
    if not path.startswith("/"):
        raise RemoteError(400, "IllegalArgumentException", "Invalid path " + path)
    parts = [p for p in path.split("/") if p]
    if any(p in (".", "..") for p in parts):
        raise RemoteError(400, "IllegalArgumentException", "Invalid path " + path)
    return "/" + "/".join(parts)


def parent(path):
    if path == "/":
        return None
    head = path.rsplit("/", 1)[0]
    return head or "/"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, fmt, *args):
        pass

    # ---- helpers -------------------------------------------------------------------------
    def local(self, path):
        return os.path.join(self.state.root, path.lstrip("/"))

    def meta(self, path):
        m = self.state.meta.get(path)
        if m is None:
            is_dir = os.path.isdir(self.local(path))
            m = {"owner": SUPERUSER, "group": "supergroup", "perm": 0o755 if is_dir else 0o644}
        return m

    def status(self, path, suffix):
        lp = self.local(path)
        st = os.stat(lp)
        is_dir = os.path.isdir(lp)
        m = self.meta(path)
        return {
            "accessTime": int(st.st_atime * 1000),
            "blockSize": 0 if is_dir else 134217728,
            "childrenNum": len(os.listdir(lp)) if is_dir else 0,
            "fileId": st.st_ino,
            "group": m["group"],
            "length": 0 if is_dir else st.st_size,
            "modificationTime": int(st.st_mtime * 1000),
            "owner": m["owner"],
            "pathSuffix": suffix,
            "permission": "%o" % m["perm"],
            "replication": 0 if is_dir else 3,
            "storagePolicy": 0,
            "type": "DIRECTORY" if is_dir else "FILE",
        }

    def require(self, path):
        if not os.path.exists(self.local(path)):
            raise RemoteError(404, "FileNotFoundException", "File does not exist: " + path)

    def require_write(self, user, path):
        """The user must be allowed to write into the directory `path`."""
        if user == SUPERUSER:
            return
        m = self.meta(path)
        bits = (m["perm"] >> 6) & 7 if m["owner"] == user else m["perm"] & 7
        if not bits & 2:
            raise RemoteError(403, "AccessControlException",
                              "Permission denied: user=%s, access=WRITE, inode=\"%s\":%s:%s:%o"
                              % (user, path, m["owner"], m["group"], m["perm"]))

    def reply(self, code, body=None, headers=None, raw=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else b"")
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if raw is None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def body_chunks(self):
        """The request body piece by piece (Content-Length or chunked transfer encoding)."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                line = self.rfile.readline()
                if not line.strip():
                    raise ConnectionError("body cut short")
                size = int(line.strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                while size > 0:
                    piece = self.rfile.read(min(size, 1 << 20))
                    if not piece:
                        raise ConnectionError("body cut short")
                    size -= len(piece)
                    yield piece
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        while n > 0:
            piece = self.rfile.read(min(n, 1 << 20))
            if not piece:
                raise ConnectionError("body cut short")
            n -= len(piece)
            yield piece

    def body(self):
        return b"".join(self.body_chunks())

    def make_parents(self, path, user):
        missing = []
        p = parent(path)
        while p and not os.path.exists(self.local(p)):
            missing.append(p)
            p = parent(p)
        for m in reversed(missing):
            os.mkdir(self.local(m))
            self.state.meta[m] = {"owner": user or SUPERUSER, "group": "supergroup", "perm": 0o755}

    def datanode_write(self, op, path, q, user):
        """The data-node half of CREATE and APPEND: the body goes to the file as it arrives."""
        st = self.state
        lp = self.local(path)
        with st.lock:
            failed = st.fail_datanode > 0
            if failed:
                st.fail_datanode -= 1
            elif op == "CREATE":
                self.make_parents(path, user)
                open(lp, "wb").close()
                st.meta[path] = {"owner": user or SUPERUSER, "group": "supergroup",
                                 "perm": int(q.get("permission", "644"), 8)}
            else:
                self.require(path)
        if failed:
            for _ in self.body_chunks():
                pass
            raise RemoteError(500, "IOException", "injected data-node failure")
        with open(lp, "ab", buffering=0) as f:
            for piece in self.body_chunks():
                f.write(piece)
        if op == "CREATE":
            return self.reply(201, None, {"Location": "hdfs://127.0.0.1%s" % path})
        return self.reply(200)

    def datanode_read(self, path, q):
        """The data-node half of OPEN: the range is sent piece by piece."""
        st = self.state
        with st.lock:
            self.require(path)
            if os.path.isdir(self.local(path)):
                raise RemoteError(404, "FileNotFoundException", "Path is not a file: " + path)
            if st.fail_datanode > 0:
                st.fail_datanode -= 1
                raise RemoteError(500, "IOException", "injected data-node failure")
            max_read = st.max_read
        with open(self.local(path), "rb") as f:
            size = os.fstat(f.fileno()).st_size
            off = min(int(q.get("offset", "0")), size)
            n = int(q["length"]) if "length" in q else -1
            if max_read and (n < 0 or n > max_read):
                n = max_read
            n = size - off if n < 0 else min(n, size - off)
            f.seek(off)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            while n > 0:
                piece = f.read(min(n, 1 << 20))
                if not piece:
                    break
                self.wfile.write(piece)
                n -= len(piece)

    def redirect(self, query):
        q = dict(query)
        q["datanode"] = "true"
        loc = "http://127.0.0.1:%d%s?%s" % (self.server.server_address[1], self.raw_path,
                                            urllib.parse.urlencode(q))
        self.reply(307, None, {"Location": loc})

    # ---- dispatch ------------------------------------------------------------------------
    def handle_any(self):
        st = self.state
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if st.delay_ms:
            time.sleep(st.delay_ms / 1000.0)
        if url.path == "/control":
            self.body()
            with st.lock:
                if "fail" in query:
                    st.fail[query["fail"].upper()] = (int(query.get("status", "500")),
                                                      query.get("exception", "IOException"))
                if "fail_datanode" in query:
                    st.fail_datanode = int(query["fail_datanode"])
                if "standby" in query:
                    st.standby = query["standby"] == "true"
                if "drop" in query:
                    st.drop.add(query["drop"].upper())
                if "max_read" in query:
                    st.max_read = int(query["max_read"])
                if "delay_ms" in query:
                    st.delay_ms = int(query["delay_ms"])
            return self.reply(200, {})
        if url.path == "/requests":
            with st.lock:
                return self.reply(200, {"requests": st.requests})
        if not url.path.startswith(PREFIX):
            return self.reply(404, {})
        self.raw_path = url.path
        op = query.get("op", "").upper()
        user = query.get("user.name", "")
        with st.lock:
            st.requests.append({"method": self.command, "path": url.path, "query": query,
                                "port": self.client_address[1]})
        datanode = query.get("datanode") == "true"
        streamed = datanode and op in ("CREATE", "APPEND", "OPEN")
        try:
            data = self.body() if self.command in ("PUT", "POST") and not streamed else b""
            path = norm(urllib.parse.unquote(url.path[len(PREFIX):]) or "/")
            if st.standby:
                raise RemoteError(403, "StandbyException",
                                  "Operation category READ is not supported in state standby")
            with st.lock:
                fault = st.fail.pop(op, None)
                drop = op in st.drop and not st.drop.discard(op)
            if drop:
                self.close_connection = True
                self.connection.shutdown(2)
                return
            if fault and not datanode:
                raise RemoteError(fault[0], fault[1], "injected " + fault[1] + " for " + op)
            if streamed and op == "OPEN":
                return self.datanode_read(path, query)
            if streamed:
                return self.datanode_write(op, path, query, user)
            with st.lock:
                self.dispatch(op, path, query, user, data)
        except RemoteError as e:
            self.reply(e.status, {"RemoteException": {
                "exception": e.exception,
                "javaClassName": JAVA.get(e.exception, "java.io.IOException"),
                "message": e.message}})

    def dispatch(self, op, path, q, user, data):
        st = self.state
        if op == "GETFILESTATUS":
            self.require(path)
            return self.reply(200, {"FileStatus": self.status(path, "")})
        if op in ("LISTSTATUS", "LISTSTATUS_BATCH"):
            self.require(path)
            if not os.path.isdir(self.local(path)):
                entries = [self.status(path, "")]
                if op == "LISTSTATUS":
                    return self.reply(200, {"FileStatuses": {"FileStatus": entries}})
                return self.reply(200, {"DirectoryListing": {
                    "partialListing": {"FileStatuses": {"FileStatus": entries}},
                    "remainingEntries": 0}})
            names = sorted(os.listdir(self.local(path)))
            child = lambda n: (path.rstrip("/") + "/" + n)
            if op == "LISTSTATUS":
                entries = [self.status(child(n), n) for n in names]
                return self.reply(200, {"FileStatuses": {"FileStatus": entries}})
            after = q.get("startAfter", "")
            names = [n for n in names if n > after]
            page = names[:st.batch]
            entries = [self.status(child(n), n) for n in page]
            return self.reply(200, {"DirectoryListing": {
                "partialListing": {"FileStatuses": {"FileStatus": entries}},
                "remainingEntries": len(names) - len(page)}})
        if op == "GETCONTENTSUMMARY":
            self.require(path)
            lp = self.local(path)
            length, files, dirs = 0, 0, 0
            if os.path.isdir(lp):
                for dp, dn, fn in os.walk(lp):
                    dirs += 1
                    for f in fn:
                        files += 1
                        length += os.path.getsize(os.path.join(dp, f))
            else:
                files, length = 1, os.path.getsize(lp)
            return self.reply(200, {"ContentSummary": {
                "directoryCount": dirs, "fileCount": files, "length": length, "quota": -1,
                "spaceConsumed": length * 3, "spaceQuota": -1}})
        if op == "MKDIRS":
            lp = self.local(path)
            if os.path.exists(lp) and not os.path.isdir(lp):
                raise RemoteError(403, "FileAlreadyExistsException",
                                  "Path is not a directory: " + path)
            missing = []
            p = path
            while p and not os.path.exists(self.local(p)):
                missing.append(p)
                p = parent(p)
            if missing:
                self.require_write(user, p)
            perm = int(q.get("permission", "755"), 8)
            for m in reversed(missing):
                os.mkdir(self.local(m))
                st.meta[m] = {"owner": user or SUPERUSER, "group": "supergroup", "perm": perm}
            return self.reply(200, {"boolean": True})
        if op == "DELETE":
            lp = self.local(path)
            if not os.path.exists(lp):
                return self.reply(200, {"boolean": False})
            if path == "/":
                return self.reply(200, {"boolean": False})
            self.require_write(user, parent(path))
            if os.path.isdir(lp):
                if os.listdir(lp) and q.get("recursive", "false") != "true":
                    raise RemoteError(403, "IOException", path + " is non empty': Directory is not empty")
                shutil.rmtree(lp)
            else:
                os.remove(lp)
            for k in [k for k in st.meta if k == path or k.startswith(path + "/")]:
                del st.meta[k]
            return self.reply(200, {"boolean": True})
        if op == "RENAME":
            dst = norm(q.get("destination", ""))
            if not os.path.exists(self.local(path)) or not os.path.isdir(self.local(parent(dst) or "/")):
                return self.reply(200, {"boolean": False})
            if os.path.isdir(self.local(dst)):
                dst = dst.rstrip("/") + "/" + path.rsplit("/", 1)[1]
            if os.path.exists(self.local(dst)) or dst.startswith(path + "/") or dst == path:
                return self.reply(200, {"boolean": False})
            self.require_write(user, parent(path))
            self.require_write(user, parent(dst))
            os.rename(self.local(path), self.local(dst))
            for k in [k for k in st.meta if k == path or k.startswith(path + "/")]:
                st.meta[dst + k[len(path):]] = st.meta.pop(k)
            return self.reply(200, {"boolean": True})
        if op == "TRUNCATE":
            self.require(path)
            n = int(q.get("newlength", "-1"))
            size = os.path.getsize(self.local(path))
            if n < 0 or n > size:
                raise RemoteError(400, "IllegalArgumentException",
                                  "Cannot truncate to a larger file size. Current size: %d, truncate size: %d." % (size, n))
            self.require_write(user, parent(path))
            os.truncate(self.local(path), n)
            return self.reply(200, {"boolean": True})
        if op == "OPEN":
            self.require(path)
            if os.path.isdir(self.local(path)):
                raise RemoteError(404, "FileNotFoundException", "Path is not a file: " + path)
            return self.redirect(q)
        if op in ("CREATE", "APPEND"):
            lp = self.local(path)
            if op == "CREATE":
                if os.path.isdir(lp):
                    raise RemoteError(403, "FileAlreadyExistsException", path + " already exists as a directory")
                if os.path.exists(lp) and q.get("overwrite", "false") != "true":
                    raise RemoteError(403, "FileAlreadyExistsException", path + " for client already exists")
                p = parent(path)
                while p and not os.path.exists(self.local(p)):
                    p = parent(p)
                self.require_write(user, p)
            else:
                self.require(path)
                self.require_write(user, parent(path))
            return self.redirect(q)
        raise RemoteError(400, "UnsupportedOperationException", "Invalid value for webhdfs parameter \"op\": " + op)

    do_GET = handle_any
    do_PUT = handle_any
    do_POST = handle_any
    do_DELETE = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--standby", action="store_true")
    ap.add_argument("--batch", type=int, default=1000)
    args = ap.parse_args()
    Handler.state = State(args.root, args.standby, args.batch)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
