#!/usr/bin/env python3
"""An independent signer and verifier of signed answers, on Python's `cryptography`.

Each header value, the status and the body sit in a file of their own in DIR: status, body,
content-digest, signature-input, signature, and manifest-revision when the answer has one.

  independent.py verify DIR PUBLIC.pem NOW [LABEL]
                      checks the signature LABEL (sig1 unless given) of the answer; prints
                      "ok", or the fault and exits 1
  independent.py sign DIR PRIVATE.pem CREATED EXPIRES [reversed] [nonce]
                      writes the three headers for status and body
  independent.py jwk JWKS.json PUBLIC.pem...
                      prints "ok" when the set's keys, read as RFC 8037 describes, are the
                      PEM keys in order
"""
import json
import base64
import hashlib
import re
import sys
from pathlib import Path

from cryptography.hazmat.primitives import serialization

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


def member(text, label):
    """The value of member label in a dictionary of signatures, members split at ", "."""
    for piece in re.split(r",\s*(?=[a-z][a-z0-9_.*-]*=)", text.strip()):
        name, _, value = piece.partition("=")
        if name == label:
            return value
    return None


def verify(d, public_pem, now, label):
    public_key = serialization.load_pem_public_key(Path(public_pem).read_bytes())
    status = read(d, "status").decode().strip()
    body = read(d, "body")
    content_digest = read(d, "content-digest").decode().strip()
    if content_digest != digest(body):
        return "content-digest differs from the body's"
    m = re.fullmatch(r'(\(([^)]*)\)((?:;[a-z]+=(?:"[^"]*"|-?[0-9]+))*))',
                     member(read(d, "signature-input").decode(), label) or "")
    if not m:
        return "signature-input not understood"
    components = re.findall(r'"([^"]*)"', m.group(2))
    params = dict((k, v.strip('"') if v.startswith('"') else int(v))
                  for k, v in re.findall(r';([a-z]+)=("[^"]*"|-?[0-9]+)', m.group(3)))
    values = {"@status": status, "content-digest": content_digest}
    if (Path(d) / "manifest-revision").exists():
        values["manifest-revision"] = read(d, "manifest-revision").decode().strip()
    if sorted(components) not in (["@status", "content-digest"],
                                  ["@status", "content-digest", "manifest-revision"]):
        return "covered components " + repr(components)
    if "manifest-revision" in components and not values.get("manifest-revision", "").isdigit():
        return "no whole Manifest-Revision"
    if params.get("alg") != "ed25519" or params.get("keyid") != key_id(public_key):
        return "alg or keyid wrong: " + repr(params)
    if not params["created"] <= now <= params["expires"]:
        return "outside the validity window"
    s = re.fullmatch(r":([A-Za-z0-9+/=]+):", member(read(d, "signature").decode(), label) or "")
    if not s:
        return "signature not understood"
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
    (Path(d) / "signature-input").write_text(f"sig1={params_text}")
    (Path(d) / "signature").write_text(f"sig1=:{base64.b64encode(signature).decode()}:")


def jwk(set_file, public_pems):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    keys = json.loads(Path(set_file).read_text())["keys"]
    if len(keys) != len(public_pems):
        return f"{len(keys)} keys, {len(public_pems)} expected"
    raw = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    for k, pem in zip(keys, public_pems):
        if (k["kty"], k["crv"], k["use"], k["alg"]) != ("OKP", "Ed25519", "sig", "EdDSA"):
            return "not an RFC 8037 signing key: " + repr(k)
        x = k["x"]
        if "=" in x or "+" in x or "/" in x:
            return "x is not unpadded base64url: " + x
        loaded = Ed25519PublicKey.from_public_bytes(base64.urlsafe_b64decode(x + "=" * (-len(x) % 4)))
        expected = serialization.load_pem_public_key(Path(pem).read_bytes())
        if loaded.public_bytes(*raw) != expected.public_bytes(*raw):
            return "x is not the key of " + pem
        if k["kid"] != key_id(loaded):
            return "kid is not the key id"
    return None


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "jwk":
        fault = jwk(sys.argv[2], sys.argv[3:])
        print(fault or "ok")
        sys.exit(1 if fault else 0)
    d, key = sys.argv[2:4]
    if mode == "verify":
        fault = verify(d, key, int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else "sig1")
        print(fault or "ok")
        sys.exit(1 if fault else 0)
    sign(d, key, int(sys.argv[4]), int(sys.argv[5]), sys.argv[6:])
