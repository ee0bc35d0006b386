"""A local S3 server for tests and benchmarks: moto on 127.0.0.1 at a free
port, checking request signatures, and an upload of a database directory
with its manifest."""

import json
import os
import socket
import subprocess
import sys
import time
import zlib

import boto3
from botocore.config import Config

REGION = "us-east-1"
SKIPPED_FILES = {"wal.log", "wal.old", "db.lock"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Moto:
    """One moto S3 server on 127.0.0.1; requests after the first three
    (which create the signing key) must carry a valid signature."""

    def __init__(self, tls=False):
        self.port = free_port()
        env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT="3",
                   AWS_ACCESS_KEY_ID="setup", AWS_SECRET_ACCESS_KEY="setup")
        env.pop("LD_PRELOAD", None)  # the server needs no sanitizer runtime
        args = [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(self.port)]
        if tls:
            args.append("-s")
        self.log_path = f"/tmp/morvane-moto-{self.port}.log"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(args, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("moto server did not start")
                time.sleep(0.05)
        self.endpoint = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"

    def make_key(self):
        iam = boto3.client("iam", endpoint_url=self.endpoint, region_name=REGION,
                           aws_access_key_id="setup", aws_secret_access_key="setup")
        iam.create_user(UserName="reader")
        iam.put_user_policy(UserName="reader", PolicyName="all", PolicyDocument=json.dumps(
            {"Version": "2012-10-17",
             "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
        key = iam.create_access_key(UserName="reader")["AccessKey"]
        self.key_id, self.secret = key["AccessKeyId"], key["SecretAccessKey"]
        self.s3 = boto3.client("s3", endpoint_url=self.endpoint, region_name=REGION,
                               aws_access_key_id=self.key_id, aws_secret_access_key=self.secret,
                               config=Config(s3={"addressing_style": "path"}))

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, 15)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, 9)
                self.proc.wait()
        self.log.close()
        os.unlink(self.log_path)

    def payload_gets(self):
        with open(self.log_path) as f:
            return sum(1 for line in f if "GET /" in line and "payloads.bin" in line)


def upload(moto, local_dir, prefix, bucket="bkt", manifest=None, skip=(), replace=None):
    """Uploads the database files and a manifest listing them; returns the
    manifest. `manifest` (a dict or text) replaces the generated one."""
    segments = []
    for name in sorted(os.listdir(local_dir)):
        if name in SKIPPED_FILES or name.endswith(".tmp") or name in skip:
            continue
        with open(os.path.join(local_dir, name), "rb") as f:
            data = f.read()
        if replace and name in replace:
            data = replace[name]
        moto.s3.put_object(Bucket=bucket, Key=f"{prefix}/{name}", Body=data)
        segments.append({"name": name, "size": len(data), "crc32": zlib.crc32(data)})
    doc = {"version": 1, "generation": 1, "segments": segments, "created_unix": 1700000000}
    if manifest is None:
        manifest = doc
    if callable(manifest):
        manifest = manifest(doc)
    text = manifest if isinstance(manifest, (str, bytes)) else json.dumps(manifest)
    moto.s3.put_object(Bucket=bucket, Key=f"{prefix}/manifest.json", Body=text)
    return doc


RELAY = r"""
import json, socket, sys, threading, time

target = int(sys.argv[1])
opts = json.loads(sys.argv[2])
slow, rate, lifetime = opts["slow"].encode(), opts["rate"], opts["lifetime"]
endless, announce, retag = opts["endless"].encode(), opts["announce"], opts["retag"]
untag, swap = opts["untag"], [part.encode() for part in opts["swap"]]


def read_head(sock, buf):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", rest


def length_of(head):
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return int(line.split(b":", 1)[1])
    return 0


def answer_endlessly(client, request):
    # 256 MiB at full speed: far more than any request asks for. How much
    # went out before the client hung up is printed.
    ranged = b"\r\nrange:" in request.lower()
    head = b"HTTP/1.1 " + (b"206 Partial Content" if ranged else b"200 OK") + b"\r\n"
    if announce:
        head += b"Content-Length: %d\r\n\r\n" % (1 << 40)
    else:
        head += b"Transfer-Encoding: chunked\r\n\r\n"
    client.sendall(head)
    block = b"x" * 65536
    chunk = block if announce else b"%x\r\n" % len(block) + block + b"\r\n"
    sent = 0
    try:
        while sent < 1 << 28:
            client.sendall(chunk)
            sent += len(block)
    except OSError:
        pass
    print(f"sent {sent}", flush=True)


def serve(client):
    buf = b""
    try:
        while True:
            request, buf = read_head(client, buf)
            if request is None:
                return
            if endless and endless in request:
                answer_endlessly(client, request)
                return
            upstream = socket.create_connection(("127.0.0.1", target))
            upstream.sendall(request)
            head, body = read_head(upstream, b"")
            while len(body) < length_of(head):
                body += upstream.recv(65536)
            upstream.close()
            if retag and b"\r\nif-match:" in request.lower():
                head = b"\r\n".join(b'ETag: "retagged"' if line.lower().startswith(b"etag:") else line
                                     for line in head.split(b"\r\n"))
            if untag:
                head = b"\r\n".join(line for line in head.split(b"\r\n") if not line.lower().startswith(b"etag:"))
            if swap and b"\r\nif-match:" in request.lower():
                body = body.replace(swap[0], swap[1])
            answer = head + body
            if slow and slow in request:
                for i in range(len(answer)):
                    client.sendall(answer[i:i + 1])
                    time.sleep(1 / rate)
            else:
                client.sendall(answer)
    except OSError:
        pass
    finally:
        client.close()


server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
print(server.getsockname()[1], flush=True)
end = time.monotonic() + lifetime
server.settimeout(0.2)
while time.monotonic() < end:
    try:
        client, _ = server.accept()
    except OSError:
        continue
    threading.Thread(target=serve, args=(client,), daemon=True).start()
"""


class Relay:
    """A plain-HTTP relay in front of a local S3 server, in a process of its
    own (so its pace does not wait on the test's interpreter): the answer to
    a request whose head holds `slow` goes out at `rate` bytes a second, the
    others at once. A request whose head holds `endless` is not passed on:
    it gets a success whose body never ends (chunked, or with `announce` a
    length of 1 TiB), and `sent()` then tells how much went out before the
    client hung up. With `retag`, an answer to a request that names the
    object's ETag (If-Match) comes back under another one, as from a server
    that ignores If-Match while the object changes. With `untag`, no answer
    carries an ETag. With `swap` (a pair of byte strings of one length), the
    body of an answer to a request that names the ETag has the first
    replaced by the second, under the same ETag, as from a cache that serves
    another object's bytes.
    It ends after `lifetime` seconds or at stop(); from then on connections
    are refused."""

    def __init__(self, moto, slow="", rate=4.0, lifetime=60.0, endless="", announce=False, retag=False,
                 untag=False, swap=()):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        opts = dict(slow=slow, rate=rate, lifetime=lifetime, endless=endless, announce=announce, retag=retag,
                    untag=untag, swap=list(swap))
        self.proc = subprocess.Popen([sys.executable, "-c", RELAY, str(moto.port), json.dumps(opts)],
                                     stdout=subprocess.PIPE, env=env, text=True)
        self.endpoint = f"http://127.0.0.1:{self.proc.stdout.readline().strip()}"

    def sent(self):
        line = self.proc.stdout.readline().strip()
        assert line.startswith("sent "), line
        return int(line[5:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
