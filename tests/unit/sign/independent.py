#!/usr/bin/env python3
"""An independent signer and verifier of signed answers, on Python's `cryptography`.

Each header value, the status and the body sit in a file of their own in DIR: status, body,
content-digest, signature-input, signature.

  independent.py verify DIR PUBLIC.pem NOW   checks the answer; prints "ok", or the fault
                                             and exits 1
  independent.py sign DIR PRIVATE.pem CREATED EXPIRES [reversed] [nonce]
                                             writes the three headers for status and body
"""
import base64
import hashlib
import re
import sys
from pathlib import Path

from cryptography.hazmat.primitives import serialization

LABEL = "sig1"


def read(d, name):
    return (Path(d) / name).read_bytes()


def key_id(public_key):
    raw = public_key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.urlsafe_b64encode(hashlib.sha256(raw).digest()).rstrip(b"=").decode()


def digest(body):
    return "sha-256=:" + base64.b64encode(hashlib.sha256(body).digest()).decode() + ":"


def base(components, values, params_text):
    lines = [f'"{c}": {values[c]}' for c in components]
    lines.append(f'"@signature-params": {params_text}')
    return "\n".join(lines).encode()


def verify(d, public_pem, now):
    public_key = serialization.load_pem_public_key(Path(public_pem).read_bytes())
    status = read(d, "status").decode().strip()
    body = read(d, "body")
    content_digest = read(d, "content-digest").decode().strip()
    if content_digest != digest(body):
        return "content-digest differs from the body's"
    m = re.fullmatch(LABEL + r'=(\(([^)]*)\)((?:;[a-z]+=(?:"[^"]*"|-?[0-9]+))*))',
                     read(d, "signature-input").decode())
    if not m:
        return "signature-input not understood"
    components = re.findall(r'"([^"]*)"', m.group(2))
    params = dict((k, v.strip('"') if v.startswith('"') else int(v))
                  for k, v in re.findall(r';([a-z]+)=("[^"]*"|-?[0-9]+)', m.group(3)))
    if sorted(components) != ["@status", "content-digest"]:
        return "covered components " + repr(components)
    if params.get("alg") != "ed25519" or params.get("keyid") != key_id(public_key):
        return "alg or keyid wrong: " + repr(params)
    if not params["created"] <= now <= params["expires"]:
        return "outside the validity window"
    s = re.fullmatch(LABEL + r"=:([A-Za-z0-9+/=]+):", read(d, "signature").decode())
    if not s:
        return "signature not understood"
    values = {"@status": status, "content-digest": content_digest}
    try:
        public_key.verify(base64.b64decode(s.group(1)), base(components, values, m.group(1)))
    except Exception as e:  # InvalidSignature carries no text
        return "signature does not verify " + type(e).__name__
    return None


def sign(d, private_pem, created, expires, options):
    private_key = serialization.load_pem_private_key(Path(private_pem).read_bytes(), None)
    components = ["@status", "content-digest"]
    if "reversed" in options:
        components.reverse()
    content_digest = digest(read(d, "body"))
    params = f";created={created};expires={expires}"
    if "nonce" in options:
        params += ';nonce="a\\\\b\\"c"'
    params += f';keyid="{key_id(private_key.public_key())}";alg="ed25519"'
    params_text = "(" + " ".join(f'"{c}"' for c in components) + ")" + params
    values = {"@status": read(d, "status").decode().strip(), "content-digest": content_digest}
    signature = private_key.sign(base(components, values, params_text))
    (Path(d) / "content-digest").write_text(content_digest)
    (Path(d) / "signature-input").write_text(f"{LABEL}={params_text}")
    (Path(d) / "signature").write_text(f"{LABEL}=:{base64.b64encode(signature).decode()}:")


if __name__ == "__main__":
    mode, d, key = sys.argv[1:4]
    if mode == "verify":
        fault = verify(d, key, int(sys.argv[4]))
        print(fault or "ok")
        sys.exit(1 if fault else 0)
    sign(d, key, int(sys.argv[4]), int(sys.argv[5]), sys.argv[6:])
