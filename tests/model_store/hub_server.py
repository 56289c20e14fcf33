#!/usr/bin/env python3
"""A stand-in for the model hub's resolve endpoint, for the download tests.

Serves the files of --root under /<owner>/<repo>/resolve/<revision>/<name> (and those of its
subfolders under .../<folder>/<name>) the way the hub
does: small files directly with their git blob SHA-1 as ETag, --lfs files as a redirect to a
storage URL (/cdn/<sha256>) whose response carries X-Linked-Etag (SHA-256) and X-Linked-Size.
Range requests are honoured. --cut NAME:N sends only N bytes of NAME's first GET and drops the
connection; --bad NAME publishes a wrong hash for NAME. Every request is appended to --log as
"METHOD NAME RANGE". Listens on 127.0.0.1 only, on a free port written to --port-file, and
exits by itself after --lifetime seconds.
"""
import argparse
import hashlib
import http.server
import os
import threading


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--lfs", default="")
    p.add_argument("--cut", default="")
    p.add_argument("--bad", default="")
    p.add_argument("--repo", default="", help="owner/name: any other repository is not found")
    p.add_argument("--lifetime", type=float, default=120)
    return p.parse_args()


ARGS = parse_args()
LFS = set(filter(None, ARGS.lfs.split(",")))
BAD = set(filter(None, ARGS.bad.split(",")))
CUTS = {}
for item in filter(None, ARGS.cut.split(",")):
    name, n = item.rsplit(":", 1)
    CUTS[name] = int(n)
LOCK = threading.Lock()


def content(name):
    path = os.path.join(ARGS.root, name)
    if not name or name.count("/") > 1 or ".." in name.split("/") or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def published_hash(name, data):
    if name in BAD:
        data = data + b"tampered"
    if os.path.basename(name) in LFS:
        return hashlib.sha256(data).hexdigest()
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, name):
        with LOCK, open(ARGS.log, "a") as f:
            f.write("%s %s %s\n" % (self.command, name, self.headers.get("Range", "-")))

    def do_HEAD(self):
        self.handle_request(body=False)

    def do_GET(self):
        self.handle_request(body=True)

    def handle_request(self, body):
        path = self.path.split("?", 1)[0]
        parts = path.strip("/").split("/")
        if len(parts) == 2 and parts[0] == "cdn":
            return self.serve_storage(parts[1], body)
        if len(parts) not in (5, 6) or parts[2] != "resolve":
            return self.reply(400, b"bad path", body)
        if ARGS.repo and "/".join(parts[:2]) != ARGS.repo:
            self.send_response(404)
            self.send_header("X-Error-Code", "RepoNotFound")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = "/".join(parts[4:])  # a file of a subfolder keeps its folder: "int8/model.bin"
        self.record(name)
        data = content(name)
        if data is None:
            self.send_response(404)
            self.send_header("X-Error-Code", "EntryNotFound")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if os.path.basename(name) in LFS:
            host = "http://127.0.0.1:%d" % self.server.server_address[1]
            self.send_response(302)
            self.send_header("Location", "%s/cdn/%s?name=%s" % (host, hashlib.sha256(data).hexdigest(), name))
            self.send_header("X-Linked-Etag", '"%s"' % published_hash(name, data))
            self.send_header("X-Linked-Size", str(len(data)))
            self.send_header("X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.serve(name, data, '"%s"' % published_hash(name, data), body)

    def serve_storage(self, digest, body):
        name = self.path.split("name=", 1)[-1] if "name=" in self.path else ""
        self.record("cdn:" + name)
        data = content(name)
        if data is None or hashlib.sha256(data).hexdigest() != digest:
            return self.reply(404, b"", body)
        # Storage ETags are not content hashes the client may use.
        self.serve(name, data, '"%s"' % hashlib.md5(data).hexdigest(), body)

    def serve(self, name, data, etag, body):
        start = 0
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[len("bytes="):-1])
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        self.send_header("ETag", etag)
        self.send_header("X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(len(data) - start))
        self.end_headers()
        if not body:
            return
        with LOCK:
            cut = CUTS.pop(name, None)
        if cut is not None:
            self.wfile.write(data[start:cut])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.wfile.write(data[start:])

    def reply(self, status, payload, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if body:
            self.wfile.write(payload)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Timer(ARGS.lifetime, server.shutdown).start()
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, ARGS.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
