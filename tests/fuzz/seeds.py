#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/.

Run it again after changing a seed here; inputs added to a corpus by hand
(crash regressions) live in their own files and are left alone.
"""
import base64
import hashlib
import hmac
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN_KEY = b"fuzz-token-key-0123456789abcdef"  # as in token.cpp
NOW = 1700000000  # token.cpp's clock


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def bodies():
    common = {"null": "null", "empty-object": "{}", "array": "[]", "trailing": '{"fileid":"a"} junk',
              "deep": "[" * 64 + "]" * 64, "bad-utf8": b'{"fileid":"\xff\xfe"}'}
    per = {
        "file": ['{"fileid":"7f3c2a10-0000-4000-8000-000000000001"}', '{"FileID":"x"}',
                 '{"fileid":17}'],
        "deleteobject": ['{"fileid":"f","runid":7,"undotx":true,"adminrecall":false,"metadata_sent":true}',
                         '{"fileid":"f","runid":-1}', '{"runid":18446744073709551616}'],
        "deletebytier": ['{"tierid":3}', '{"tierid":4294967296}', '{"tierid":1.5}'],
        "updatemox": ['{"type":"n\\u00e9w","parentid":"p","isfile":true,"fileid":"f"}',
                      '{"type":null,"isfile":"yes"}'],
        "filepath": ['{"fileid":"f","onlyvol":true}', '{"FILEID":"f","OnlyVol":0}'],
        "commit": ['{"jobid":5,"fileid":"f","entries":[{"chunkid":"c1","offset":0},'
                   '{"chunkid":"c2","offset":4194304}]}',
                   '{"jobid":0,"entries":null}', '{"jobid":5,"entries":[{"offset":1e400}]}'],
        "putmetadata": ['{"runid":9,"tierid":2,"entry":{"fileid":"f","source":1,"parentid":"p",'
                        '"name":"a.txt","isfile":true,"metadata":{"size":10,"tags":["x",{"k":null}]}}}',
                        '{"runid":9,"entry":{"metadata":[1,2]}}',
                        '{"entry":{"metadata":{"a":{"b":{"c":1.7976931348623157e308}}}}}'],
    }
    for body, seeds in per.items():
        for i, s in enumerate(seeds):
            put("decode_" + body, str(i), s)
        for name, s in common.items():
            put("decode_" + body, name, s)


def documents():
    for i, s in enumerate(["null", "{}", '{"b":1,"a":[true,false,null],"c":{"d":"\\u003c&\\u003e"}}',
                           '{"n":100,"f":1.5,"e":1e21,"s":-0.0}', "[]", '"text"', " { } ",
                           '{"a":1}{"b":2}', '{"deep":' + "[" * 100 + "]" * 100 + "}"]):
        put("document", str(i), s)
    put("document", "negative-zero", '{"a":[-0,-0.0,"-0",-0e1],"b":-0}')


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def token(header, claims, alg=hashlib.sha256, key=TOKEN_KEY):
    h = b64(json.dumps(header, separators=(",", ":")).encode())
    c = b64(json.dumps(claims, separators=(",", ":")).encode())
    sig = b64(hmac.new(key, (h + "." + c).encode(), alg).digest())
    return h + "." + c + "." + sig


def tokens():
    ok = {"type": "uauth", "sub": "alice", "roles": "executeadmin", "iat": NOW - 60, "exp": NOW + 3600}
    cases = [
        ("\x01Bearer " + token({"alg": "HS256", "typ": "JWT"}, ok) + "\n/api/v1/metadata/delete"),
        ("\x00" + token({"alg": "HS384"}, ok, hashlib.sha384) + "\n/api/v1/objects/get_metadata?x=1"),
        ("\x01" + token({"alg": "HS512"}, dict(ok, roles="readadmin"), hashlib.sha512)
         + "\n/api/v1/mgmt/insights/allhotcold"),
        ("\x01bearer " + token({"alg": "HS256"}, dict(ok, exp=NOW - 1)) + "\n/api/v1/metadata/delete"),
        ("\x01" + token({"alg": "HS256"}, dict(ok, nbf=NOW + 10)) + "\n/"),
        ("\x01" + token({"alg": "RS256"}, ok) + "\n/api/v1/metadata/delete"),
        ("\x01" + token({"alg": "none"}, ok) + "\n/api/v1/metadata/delete"),
        ("\x01" + token({"alg": "HS256"}, ok, key=b"other") + "\n/api/v1/metadata/delete"),
        ("\x01" + token({"alg": "HS256"}, {"type": "sauth", "sub": 5, "roles": ["x"]}) + "\n/api/v1/metadata/initdb"),
        "\x01a.b\n/", "\x00\n/", "\x01Bearer \n/",
    ]
    for i, s in enumerate(cases):
        put("token", str(i), s)


def jint(v):
    return struct.pack(">i", v)


def jlong(v):
    return struct.pack(">q", v)


def jbuf(b):
    if b is None:
        return jint(-1)
    if isinstance(b, str):
        b = b.encode()
    return jint(len(b)) + b


def stat():
    return (jlong(1) + jlong(2) + jlong(1700000000000) + jlong(1700000000001) + jint(3) + jint(0)
            + jint(0) + jlong(0) + jint(5) + jint(0) + jlong(1))


def frame(body):
    return jint(len(body)) + body


def reply(xid, zxid, err, body=b""):
    return frame(jint(xid) + jlong(zxid) + jint(err) + body)


def zk():
    forms = [
        (0, jint(1) + jlong(10) + jint(0)),
        (1, jint(0) + jint(4000) + jlong(0x1234) + jbuf(b"\x00" * 16)),
        (2, stat()),
        (3, jbuf("value") + stat()),
        (3, jbuf(None) + stat()),
        (4, jint(2) + jbuf("a") + jbuf("b")),
        (4, jint(0x7fffffff) + jbuf("a")),
        (5, jint(1) + jint(31) + jbuf("digest") + jbuf("u:x") + stat()),
        (6, jbuf("/c0000000001")),
        (7, jint(3) + jint(3) + jbuf("/a")),
    ]
    for i, (k, body) in enumerate(forms):
        put("zk_frames", str(i), bytes([k]) + body)

    session = frame(jint(0) + jint(4000) + jlong(0x1234) + jbuf(b"\x00" * 16))
    value = jbuf("v") + stat()
    # The requests: (operation, path index, chunks to wait for); operation
    # 0 auth, 1 get, 2 exists, 3 children, 4 acl, 5 set, 6 create, 7 delete,
    # +8 with a watch, +16 * n on caller thread n. A reply's xid n names the
    # n-th request written on the connection.
    auth, get, exists, children, acl, set_, create, delete, watch = 0, 1, 2, 3, 4, 5, 6, 7, 8
    every = [(auth, 0, 1), (get + watch, 0, 1), (exists + watch, 1, 1), (children, 3, 1), (acl, 0, 1),
             (set_, 0, 1), (create, 2, 1), (delete, 2, 1)]
    scripts = {
        "session-only": ([(get, 0, 1)], [session]),
        "auth-then-get": ([(auth, 0, 1), (get + watch, 0, 1)], [session, reply(-4, 0, 0), reply(1, 11, 0, value)]),
        "get-nonode": ([(auth, 0, 1), (get, 0, 1)], [session, reply(-4, 0, 0), reply(1, 11, -101)]),
        "watch-event": ([(auth, 0, 1), (get + watch, 0, 1)],
                        [session, reply(-4, 0, 0), reply(1, 11, 0, value),
                         reply(-1, 12, 0, jint(3) + jint(3) + jbuf("/a"))]),
        "expired": ([(get, 0, 0)], [frame(jint(0) + jint(0) + jlong(0) + jbuf(b""))]),
        "bad-length": ([(get, 0, 1)], [session, jint(-5)]),
        "short-header": ([(get, 0, 1)], [session, frame(jint(1))]),
        "all-replies": (every, [session, reply(-4, 0, 0), reply(1, 11, 0, value), reply(2, 12, 0, stat()),
                                reply(3, 13, 0, jint(1) + jbuf("a")),
                                reply(4, 14, 0, jint(1) + jint(31) + jbuf("world") + jbuf("anyone") + stat()),
                                reply(5, 15, 0, stat()), reply(6, 16, 0, jbuf("/a/c")), reply(7, 17, 0)]),
        # Four callers at once; the replies come back out of order.
        "overlapping": ([(get + 16 * n, n, 1) for n in range(4)],
                        [session, reply(3, 11, 0, value), reply(1, 12, -101), reply(4, 13, 0, value),
                         reply(2, 14, 0, value)]),
    }
    for name, (ops, chunks) in scripts.items():
        # As the target reads an input: FuzzedDataProvider takes the chunk
        # bytes from the front and every number from the back: the number of
        # requests, three bytes per request, then each chunk's length (0 to
        # 1024: two bytes, the high one first).
        numbers = [len(ops)]
        for op in ops:
            numbers += list(op)
        for c in chunks:
            n = min(len(c), 1024)
            numbers += [n >> 8, n & 0xff]
        put("zk_client", name, b"".join(chunks) + bytes(reversed(numbers)))


def gofmt():
    cases = [b"%s %v %+v %d %p %q %%\n", b"%!", b"%", b"%5.2f %x %-s", b"plain text",
             b"%v\x00\x03abc", "%q \u00e9\u2028\U0001f600".encode() + b"\xff\x01"]
    for i, c in enumerate(cases):
        put("gofmt", str(i), c)


def clog():
    cases = [b"plain", b"with space", b"quote\"back\\slash", b"\n\r\t\a\b\f\v\x00\x7f",
             "caf\u00e9 \u2028 \U0001f600 \ufeff".encode(), b"\xff\xc3\x28\xed\xa0\x80",
             b"virtual void a::B::C(int) const", b"auto f() [with T = int]", b"bool operator<(X, X)",
             b"a-b.c_d/e@f^g+h", b""]
    for i, c in enumerate(cases):
        put("clog_quote", str(i), c)


def http():
    def req(flags, fields, units, text):
        return bytes([flags, fields]) + struct.pack(">H", units) + text

    post = (b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello")
    cases = {
        "echo": req(0, 0, 0, post),
        "alive-pipelined": req(0, 0, 0, b"POST /api/v1/metadata/isalive HTTP/1.1\r\nHost: x\r\n\r\n" * 3),
        "chunked": req(0, 0, 0, b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                b"5\r\nhello\r\n0\r\n\r\n"),
        "both-framings": req(0, 0, 0, b"POST /echo HTTP/1.1\r\nContent-Length: 3\r\n"
                                      b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        "two-lengths": req(0, 0, 0, b"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"),
        "bad-length": req(0, 0, 0, b"POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n"),
        "huge-length": req(0, 0, 0, b"POST /echo HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"),
        "over-body-limit": req(0, 0, 0, b"POST /echo HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n"),
        "expect": req(0, 0, 0, b"POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"),
        "http10": req(0, 0, 0, b"POST /echo HTTP/1.0\r\n\r\n"),
        "bad-version": req(0, 0, 0, b"POST /echo HTTP/2.7\r\n\r\n"),
        "lf-only": req(0, 0, 0, b"POST /echo HTTP/1.1\nHost: x\n\n"),
        "obs-fold": req(0, 0, 0, b"POST /echo HTTP/1.1\r\nX: a\r\n b\r\n\r\n"),
        "absolute-target": req(0, 0, 0, b"POST http://h/echo?x=%zz HTTP/1.1\r\n\r\n"),
        "redirect": req(0, 0, 0, b"POST /api//v1/./metadata/isalive/ HTTP/1.1\r\n\r\n"),
        "pad-below-limit": req(1, 8, 1023, post),
        "pad-over-limit": req(1, 17, 1023, post),
        "pad-twice-limit": req(1, 31, 1023, post),
        "field-65534": req(1, 1, 1024, post),  # one field of 65,536 bytes
        "field-256k": req(1, 1, 4096, post),
        "fields-over-limit": req(1, 5, 4096, post),
    }
    for name, c in cases.items():
        put("http_head", name, c)


if __name__ == "__main__":
    bodies()
    documents()
    tokens()
    zk()
    gofmt()
    clog()
    http()
