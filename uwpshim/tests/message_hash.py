#!/usr/bin/python3
# The message hash computed apart from the code under test, with Python's
# hashlib and hmac: the canonical text of a set (each key followed by its
# value, a nested set by its own text, in the order given), as UTF-16LE;
# PBKDF2-HMAC-SHA256 of the password with the salt, 10000 rounds, 32 bytes;
# HMAC-SHA256 of the text under that key.
#
# Usage: message_hash.py PASSWORD SALT_HEX ENTRIES_JSON
# ENTRIES_JSON is a list of [key, value] pairs; a value is a text or a list
# of pairs (a nested set). Prints the canonical text's bytes in hex, then the
# hash, one per line.
import hashlib
import hmac
import json
import sys


def canonical(entries):
    text = ""
    for key, value in entries:
        text += key
        text += canonical(value) if isinstance(value, list) else value
    return text


password, salt_hex, entries_json = sys.argv[1:4]
data = canonical(json.loads(entries_json)).encode("utf-16-le", "surrogatepass")
key = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), bytes.fromhex(salt_hex), 10000, 32)
print(data.hex())
print(hmac.new(key, data, hashlib.sha256).hexdigest())
