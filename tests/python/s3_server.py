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
