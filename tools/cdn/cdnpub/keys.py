"""Content keys: MD5 digests, their hex text and their path on the content servers."""

import hashlib


def content_key(data: bytes) -> bytes:
    return hashlib.md5(data).digest()


def to_hex(key: bytes) -> str:
    return key.hex()


def cdn_path(key: bytes) -> str:
    """'0a/1b/0a1b2c...'; a missing first or second byte is written as '00'."""
    first = key[0:1].hex() or "00"
    second = key[1:2].hex() or "00"
    return f"{first}/{second}/{key.hex()}"
