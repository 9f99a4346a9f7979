#!/usr/bin/env python3
"""One client of scripts/live-fuzz.sh: random requests against a running server on its Unix socket.

  live_fuzz.py rpc  SOCKET WORKDIR SECONDS SEED   JSON-RPC calls of every method the server's
                                                  OpenRPC document lists, with mostly plausible and
                                                  sometimes hostile parameters
  live_fuzz.py http SOCKET WORKDIR SECONDS SEED   files API and WebDAV requests with random methods,
                                                  paths, headers and bodies

Every request must get a well-formed answer (a JSON-RPC answer object, or an HTTP status line). A
method that crashes ("Internal error: ..."), a request left unanswered and an answer that is not
well-formed are findings: each is printed with its request, and the exit status is 1 if there was
any. Slow requests (over 3 s) are printed but are not findings: a sync with an unreachable peer
waits for its timeout.
"""
import http.client
import json
import os
import random
import socket
import sys
import time


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=60)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(60)
        self.sock.connect(self.unix_path)


class Client:
    def __init__(self, sock_path, workdir, seconds, seed):
        self.sock_path = sock_path
        self.workdir = workdir
        self.deadline = time.time() + seconds
        self.rng = random.Random(seed)
        self.findings = 0
        self.requests = 0
        self.tally = {}

    def finding(self, what, request):
        self.findings += 1
        if self.findings <= 50:
            print(what, "|", request[:2000], flush=True)

    def exchange(self, send, shown):
        """The answer `send()` gets, or None (a finding) when it gets none; counts the request."""
        started = time.time()
        try:
            answer = send()
        except Exception as error:  # noqa: BLE001 - any failure to get an answer is the finding
            self.finding("NO ANSWER " + repr(error), shown)
            return None
        self.requests += 1
        if time.time() - started > 3:
            print("slow %.1f s |" % (time.time() - started), shown[:300], flush=True)
        return answer

    def count(self, key):
        self.tally[key] = self.tally.get(key, 0) + 1

    def report(self, kind):
        print(kind, "requests", self.requests, "answers", sorted(self.tally.items(), key=str), "findings",
              self.findings, flush=True)


# ---- JSON-RPC ----

class RpcClient(Client):
    def __init__(self, *args):
        super().__init__(*args)
        self.conn = UnixConnection(self.sock_path)
        self.hashes = []
        junk = os.path.join(self.workdir, "junk")
        self.strings = [
            "", " ", "trunk", "feature", "v1", "main", "a", "d0", "d0/f0.txt", "d1/f1.txt", "new.txt", "x/y/z.txt",
            "/", "//", ".", "..", "../x", "a/../b", "a//b", "./a", "a/", "/a", "\\", "a\\b", "\x00", "a\x00b",
            "\u00e9t\u00e9", "\ud800", "\udfff\ud800", "\uffff", "\u202e", "*", "**", "**/*", "[", "[!", "{a,b}",
            "?", "%2e%2e", "%", "trunk ", " trunk", "-", "--", "HEAD", "tip", "x" * 300, "y" * 70000,
            "0" * 40, "0" * 64, "f" * 64, "abc", "'; DROP TABLE blob;--", "\"", "\n", "\t", "a\nb", "\r\n",
            "quic://127.0.0.1:1", "quic://127.0.0.1:0", "quic://[::1]:99999", "quic://", "http://127.0.0.1:1/",
            "s", "i", "w", "adgiorwsz", "xyz", "sfz", "setup", "core", "db.quarvel", "r2", "junk",
            os.path.join(junk, "n.quarvel"), os.path.join(junk, "sub/n2.quarvel"), junk + "/", "/dev/null",
            "/nonexistent/x.quarvel", "relative.quarvel", "../../x.quarvel", "base64", "utf8", "markers", "ours",
            "theirs", "fail", "eA==", "!!!!", "====", "QUJD",
        ]

    def post(self, body):
        for attempt in range(2):
            try:
                self.conn.request("POST", "/rpc", body=body, headers={"Content-Type": "application/json"})
                answer = self.conn.getresponse()
                return answer.status, answer.read()
            except (ConnectionError, http.client.HTTPException, socket.timeout):
                # A keep-alive connection the server closed is opened again once.
                self.conn.close()
                self.conn = UnixConnection(self.sock_path)
                if attempt == 1:
                    raise
        return None

    def call(self, method, params):
        status, data = self.post(json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}))
        return json.loads(data)

    def string(self):
        rng = self.rng
        r = rng.random()
        if r < 0.75:
            return rng.choice(self.strings + self.hashes)
        if r < 0.85 and self.hashes:
            h = rng.choice(self.hashes)
            return h[: rng.randint(0, len(h))]
        chars = (chr(rng.choice([rng.randint(0x20, 0x7e), rng.randint(0, 0x10FFFF)])) for _ in range(rng.choice([1, 5, 200])))
        return "".join(chars)

    def number(self):
        return self.rng.choice([0, 1, -1, 2, 7, 100, 10000, 2**31, 2**31 - 1, -2**31, 2**63 - 1, -2**63, 2**64,
                                10**30, -10**30, 0.5, -0.0, 1e308, 3.0, 1e-300])

    def value(self, depth=0):
        r = self.rng.random()
        if r < 0.45 or (depth > 2 and r >= 0.78):
            return self.string()
        if r < 0.6:
            return self.number()
        if r < 0.7:
            return self.rng.choice([True, False])
        if r < 0.78:
            return None
        if r < 0.89:
            return [self.value(depth + 1) for _ in range(self.rng.randint(0, 3))]
        return {self.string(): self.value(depth + 1) for _ in range(self.rng.randint(0, 3))}

    def plausible(self, schema):
        rng = self.rng
        if rng.random() < 0.12:
            return self.value()
        if "enum" in schema and rng.random() < 0.7:
            return rng.choice(schema["enum"])
        kind = schema.get("type")
        if kind == "string":
            return self.string()
        if kind == "integer":
            return self.number() if rng.random() < 0.4 else rng.randint(0, 20)
        if kind == "boolean":
            return rng.choice([True, False])
        if kind == "object":
            return {self.string(): (self.string() if rng.random() < 0.9 else self.value()) for _ in range(rng.randint(0, 4))}
        return self.value()

    def seed_history(self):
        # A little history, so that calls get past their first look-ups.
        for i in range(6):
            self.call("repo.writeFile", {"repo": "core", "branch": "trunk", "path": f"d{i % 2}/f{i}.txt",
                                         "content": f"x{i}\n" * (i + 1)})
        self.call("repo.createBranch", {"repo": "core", "name": "feature", "from_branch": "trunk", "author": "fz"})
        self.call("repo.writeFile", {"repo": "core", "branch": "feature", "path": "d0/f0.txt", "content": "changed\n"})
        self.call("repo.createTag", {"repo": "core", "name": "v1", "at_branch": "trunk", "author": "fz"})
        commits = self.call("repo.getCommits", {"repo": "core", "branch": "trunk", "limit": 10})
        for commit in commits.get("result", {}).get("commits", []):
            if isinstance(commit.get("hash"), str):
                self.hashes.append(commit["hash"])

    def run(self):
        rng = self.rng
        document = self.call("rpc.discover", None)["result"]
        methods = {m["name"]: m["params"] for m in document["methods"]}
        names = list(methods)
        self.seed_history()
        # Calls that end most of what follows (the default repository gone, history reset) or that wait
        # for a peer's timeout are kept rare.
        rare = {"server.unregisterRepository", "server.closeRepository", "repo.rebuild", "repo.reset",
                "repo.syncPush", "repo.syncPull"}
        while time.time() < self.deadline:
            method = rng.choice(names) if rng.random() < 0.97 else self.string()
            if method in rare and rng.random() < 0.9:
                continue
            params = {}
            for param in methods.get(method, []):
                if (param.get("required") or rng.random() < 0.5) and rng.random() < 0.95:
                    params[param["name"]] = self.plausible(param["schema"])
            if rng.random() < 0.7:
                params["repo"] = rng.choice(["core", "core", "core", "r2", "nosuch", "", "../core"]) \
                    if rng.random() < 0.9 else self.value()
            if rng.random() < 0.1:
                params[self.string()] = self.value()
            if rng.random() < 0.05:
                params = self.value()
            if method in ("server.unregisterRepository", "server.closeRepository") and "core" in json.dumps(params):
                continue  # the repository every client works on stays
            body = {"jsonrpc": "2.0", "id": self.requests, "method": method, "params": params}
            if rng.random() < 0.03:
                del body["params"]
            text = json.dumps(body)
            if rng.random() < 0.03:
                text = "[" + text + "," + text + "]"
            exchanged = self.exchange(lambda: self.post(text), text)
            if exchanged is None:
                return
            status, data = exchanged
            try:
                answer = json.loads(data)
            except ValueError:
                self.finding("NOT JSON %d %r" % (status, data[:300]), text)
                continue
            for one in answer if isinstance(answer, list) else [answer]:
                if not (isinstance(one, dict) and one.get("jsonrpc") == "2.0" and ("result" in one) != ("error" in one)):
                    self.finding("BAD ANSWER %d %r" % (status, data[:300]), text)
                    continue
                if "result" in one:
                    self.count("ok")
                    continue
                code = one["error"].get("code")
                self.count(code)
                if str(one["error"].get("message", "")).startswith("Internal error") or status >= 500:
                    self.finding("CRASHED %d %s" % (status, json.dumps(one["error"])[:300]), text)


# ---- files API and WebDAV ----

class HttpClient(Client):
    common = ["a", "b", "x.txt", "d", "y.txt"]
    segments = ["sub", "link_out", "link_file", "link_loop", "link_self", "link_up", "..", ".", "", "%2e%2e", "%2E%2E", "%2f", "%00", "%ff",
                "%", "%zz", "é", "%C3%A9", "a%20b", "~", "*", "CON", "x" * 300, ".hidden", ".x.txt.upload-1-1",
                "webdav", "db.quarvel", "core", "q?x", "#", ";", "\\", "a\\..\\..", "%5c", "+", "%0d%0aX:y"]
    repos = ["nosuch", "", "..", "%2e%2e", "CORE", "core%2f..", "core/"]
    bodies = [
        b"", b"hello\n", b"x" * 70000, b"\x00\xff" * 10,
        b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>',
        b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:getcontentlength/><D:resourcetype/>'
        b'<D:lockdiscovery/></D:prop></D:propfind>',
        b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>',
        b'<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set><D:prop><Z:a>1</Z:a>'
        b'</D:prop></D:set><D:remove><D:prop><Z:b/></D:prop></D:remove></D:propertyupdate>',
        b'<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype>'
        b'<D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>',
        b'<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:shared/></D:lockscope><D:locktype>'
        b'<D:write/></D:locktype></D:lockinfo>',
        b"<not xml", b"<?xml version='1.0'?><!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><a>&e;</a>",
        b"<a>" * 2000, b"{}",
    ]
    # Writes weigh more, so that the area fills and later requests find something.
    methods = ["GET", "HEAD", "PUT", "PUT", "PUT", "DELETE", "MKCOL", "MKCOL", "COPY", "MOVE", "PROPFIND",
               "PROPPATCH", "LOCK", "UNLOCK", "OPTIONS", "POST", "POST", "PATCH", "get", "FOO"]

    def __init__(self, *args):
        super().__init__(*args)
        self.tokens = []

    def path(self):
        rng = self.rng
        return "/".join(rng.choice(self.common) if rng.random() < 0.75 else rng.choice(self.segments)
                        for _ in range(rng.randint(0, 4)))

    def url(self):
        rng = self.rng
        r = rng.random()
        if r > 0.97:
            return rng.choice(["/", "/api/contexts", "/webdav", "/api/files", "/api/filesx/", "//webdav/", "/rpc"])
        base = "/webdav/" if r < 0.5 else "/api/files/"
        url = base + ("core" if rng.random() < 0.8 else rng.choice(self.repos)) + "/" + self.path()
        if base == "/api/files/" and rng.random() < 0.5:
            pieces = []
            for _ in range(rng.randint(0, 3)):
                key = rng.choice(["action", "to", "x", "", "action"])
                value = rng.choice(["mkdir", "rename", "move", "copy", "delete", "", "zz"]) if key == "action" else self.path()
                pieces.append(key + "=" + value if rng.random() < 0.9 else key)
            url += "?" + "&".join(pieces)
        return url.replace(" ", "%20")

    def headers(self, method):
        rng = self.rng
        headers = []
        if rng.random() < 0.5 or method in ("COPY", "MOVE"):
            destination = rng.choice(["http://localhost", "http://other", "", "https://localhost:1"]) + self.url()
            if rng.random() < 0.1:
                destination = rng.choice(["", "relative", "http://", "/webdav/core/" + self.path(), "%",
                                          "http://localhost/webdav/core/../../x"])
            headers.append(("Destination", destination))
        if rng.random() < 0.4:
            headers.append(("Overwrite", rng.choice(["T", "F", "", "x", "TT"])))
        if rng.random() < 0.5:
            headers.append(("Depth", rng.choice(["0", "1", "infinity", "", "2", "-1", "Infinity"])))
        if rng.random() < 0.2:
            headers.append(("Timeout", rng.choice(["Second-10", "Infinite", "Second-99999999999999999999", "x"])))
        if rng.random() < 0.3 and self.tokens:
            token = rng.choice(self.tokens)
            headers.append(rng.choice([("Lock-Token", "<" + token + ">"), ("If", "(<" + token + ">)"),
                                       ("If", "<http://localhost/webdav/core/a> (<" + token + ">)")]))
        if rng.random() < 0.1:
            headers.append(("If", rng.choice(["(", "(<x>", "(Not <x>)", "<>", "([etag])", "(<opaquelocktoken:x>) (Not <y>)"])))
        if rng.random() < 0.15:
            headers.append(("Range", rng.choice(["bytes=0-1", "bytes=5-", "bytes=-3", "bytes=9999999999999999999-",
                                                 "bytes=3-1", "bytes=0-0,2-3", "x"])))
        if rng.random() < 0.1:
            headers.append(("Content-Type", rng.choice(["application/xml", "text/xml; charset=utf-8", "", "x"])))
        return headers

    def send(self, method, url, headers, body):
        head = f"{method} {url} HTTP/1.1\r\nHost: localhost\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
        if self.rng.random() < 0.1:
            head += "Transfer-Encoding: chunked\r\n"
            data = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 1000]), body[i:i + 1000]) for i in range(0, len(body), 1000))
            data += b"0\r\n\r\n"
        elif body or method in ("PUT", "POST", "PROPFIND", "LOCK", "PROPPATCH"):
            head += f"Content-Length: {len(body)}\r\n"
            data = body
        else:
            data = b""
        head += "Connection: close\r\n\r\n"
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(60)
            sock.connect(self.sock_path)
            sock.sendall(head.encode("utf-8", "surrogateescape") + data)
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
        return answer

    def run(self):
        rng = self.rng
        while time.time() < self.deadline:
            method = rng.choice(self.methods)
            url = self.url()
            body = rng.choice(self.bodies) if rng.random() < 0.7 else b""
            headers = self.headers(method)
            request = f"{method} {url} {headers}"
            answer = self.exchange(lambda: self.send(method, url, headers, body), request)
            if answer is None:
                return
            status_line = answer.split(b"\r\n", 1)[0].split(b" ")
            if len(status_line) < 2 or not status_line[0].startswith(b"HTTP/1.") or not status_line[1].isdigit():
                self.finding("BAD ANSWER %r" % answer[:200], request)
                continue
            self.count(int(status_line[1]))
            if b"opaquelocktoken:" in answer:
                at = answer.find(b"opaquelocktoken:")
                token = answer[at:answer.find(b">", at)].decode(errors="replace")
                if token not in self.tokens:
                    self.tokens = (self.tokens + [token])[-8:]


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in ("rpc", "http"):
        print(__doc__, file=sys.stderr)
        return 2
    kind, sock_path, workdir, seconds, seed = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
    print(kind, "seed", seed, flush=True)
    client = (RpcClient if kind == "rpc" else HttpClient)(sock_path, workdir, seconds, seed)
    client.run()
    client.report(kind)
    return 1 if client.findings else 0


if __name__ == "__main__":
    sys.exit(main())
