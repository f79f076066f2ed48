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


def put(target, name, data, where="corpus"):
    d = os.path.join(HERE, where, target)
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
                   '{"jobid":0,"entries":null}', '{"jobid":5,"entries":[{"offset":1e400}]}',
                   '{"jobid":18446744073709551615,"fileid":"f\\u00e9\\n","entries":[{"chunkid":"c","offset":'
                   '9223372036854775807},{"chunkid":"","offset":-9223372036854775808},{"offset":4294967296}]}'],
        "putmetadata": ['{"runid":9,"tierid":2,"entry":{"fileid":"f","source":1,"parentid":"p",'
                        '"name":"a.txt","isfile":true,"metadata":{"size":10,"tags":["x",{"k":null}]}}}',
                        '{"runid":9,"entry":{"metadata":[1,2]}}',
                        '{"entry":{"metadata":{"a":{"b":{"c":1.7976931348623157e308}}}}}',
                        '{"runid":18446744073709551615,"tierid":4294967295,"entry":{"fileid":"f","source":4294967295,'
                        '"parentid":"","name":"\\u0000\\"","isfile":false,"metadata":{}}}'],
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


class Provider:
    """Lays out one input as FuzzedDataProvider reads it: texts from the
    front (a backslash doubled, ended by a backslash and another byte),
    numbers from the back (each one's high byte last in the file), and
    ConsumeRemainingBytesAsString gets what lies between."""

    def __init__(self):
        self.front = b""
        self.back = b""  # in the order the target takes them

    def text(self, s):
        if isinstance(s, str):
            s = s.encode()
        self.front += s.replace(b"\\", b"\\\\") + b"\\;"

    def in_range(self, v, lo, hi):
        r, off, raw = hi - lo, 0, v - lo
        n = 0
        while off < 64 and (r >> off) > 0:
            n, off = n + 1, off + 8
        self.back += raw.to_bytes(n, "big")

    def i64(self, v):
        self.back += ((v + 2 ** 63) % 2 ** 64).to_bytes(8, "big")

    def u64(self, v):
        self.back += v.to_bytes(8, "big")

    def bool(self, v):
        self.back += bytes([1 if v else 0])

    def input(self, rest=b""):
        return self.front + rest + self.back[::-1]


# gofmt.cpp's argument kinds.
GO_TEXT, GO_INT, GO_UINT, GO_FLOAT, GO_BOOL, GO_NIL, GO_PTR, GO_LIST, GO_MAP, GO_OPT, GO_ERR = range(11)


def gofmt():
    def case(fmt, args, rest=b""):
        p = Provider()
        p.text(fmt)
        p.in_range(len(args), 0, 6)
        for kind, *v in args:
            p.in_range(kind, 0, 10)
            if kind in (GO_TEXT, GO_ERR):
                p.text(v[0])
            elif kind == GO_INT:
                p.i64(v[0])
            elif kind == GO_UINT:
                p.u64(v[0])
            elif kind == GO_FLOAT:
                p.bool(v[0])
                p.u64(v[1])
            elif kind == GO_BOOL:
                p.bool(v[0])
            elif kind == GO_LIST:
                p.in_range(len(v[0]), 0, 3)
                for t in v[0]:
                    p.text(t)
            elif kind == GO_MAP:
                p.in_range(len(v[0]), 0, 3)
                for k, n in v[0]:
                    p.text(k)
                    p.i64(n)
            elif kind == GO_OPT:
                p.bool(v[0] is not None)
                if v[0] is not None:
                    p.i64(v[0])
        return p.input(rest)

    cases = [
        case("%s %v %+v %d %p %q %%\n", [(GO_TEXT, "hello world"), (GO_INT, -42), (GO_UINT, 2 ** 64 - 1),
                                           (GO_BOOL, True), (GO_NIL,), (GO_PTR,)], b"tail\x00\xff"),
        case("%d %v %d", [(GO_INT, -2 ** 63), (GO_INT, 2 ** 63 - 1), (GO_UINT, 0)]),
        case("%v %+v %d", [(GO_LIST, ["a", "b c", ""]), (GO_MAP, [("k", 1), ("z", -2)]), (GO_LIST, [])]),
        case("%q %v %s", [(GO_TEXT, "caf\u00e9 \u2028\x01\x7f\\\""), (GO_ERR, "boom: \"x\""), (GO_TEXT, "\xff\xc3(")]),
        case("%v %+v %d", [(GO_OPT, 7), (GO_OPT, None), (GO_OPT, -1)]),
        case("%v %d %s", [(GO_FLOAT, True, 2 ** 63), (GO_FLOAT, False, 2 ** 64 - 1), (GO_FLOAT, True, 0)]),
        case("%! %", [(GO_TEXT, "extra"), (GO_INT, 1)]),
        case("%5.2f %x %-s %v", [(GO_TEXT, "a"), (GO_BOOL, False)]),
        case("plain text", []),
        case("%v%v%v%v%v%v%v", [(GO_NIL,)] * 6),
        case("%q", [], "%q \u00e9\u2028\U0001f600".encode() + b"\xff\x01"),
    ]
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
    # The shape byte: below 0xF8 no padding; 0xF8 + n one of http_head.cpp's
    # eight paddings (field values of 65,533 / 65,534 / 65,535 bytes, a name
    # of 65,534; heads of the limit less a field, the limit, one byte over,
    # a field over).
    def req(text, shape=0):
        return bytes([shape]) + text

    def echo(body):
        return b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body

    alive = b"POST /api/v1/metadata/isalive HTTP/1.1\r\nHost: x\r\n\r\n"
    post = echo(b"hello")
    cases = {
        "echo": req(post),
        "echo-empty": req(echo(b"")),
        "echo-binary": req(echo(bytes(range(256)) + b"\r\n\r\nPOST / HTTP/1.1\r\n\r\n")),
        "alive-pipelined": req(alive * 3),
        "mixed-pipelined": req(echo(b"one") + alive + echo(b"two\r\n") + b"GET /nowhere HTTP/1.1\r\n\r\n" + post),
        "echo-short-body": req(b"POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"),
        "chunked": req(b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       b"5\r\nhello\r\n0\r\n\r\n"),
        "both-framings": req(b"POST /echo HTTP/1.1\r\nContent-Length: 3\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        "two-lengths": req(b"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"),
        "bad-length": req(b"POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n"),
        "huge-length": req(b"POST /echo HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"),
        "over-body-limit": req(b"POST /echo HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n"),
        "expect": req(b"POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"),
        "connection-close": req(b"POST /echo HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi" + post),
        "http10": req(b"POST /echo HTTP/1.0\r\n\r\n"),
        "bad-version": req(b"POST /echo HTTP/2.7\r\n\r\n"),
        "lf-only": req(b"POST /echo HTTP/1.1\nHost: x\n\n"),
        "obs-fold": req(b"POST /echo HTTP/1.1\r\nX: a\r\n b\r\n\r\n"),
        "obs-fold-chunked": req(b"POST /echo HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"
                                b"3\r\nabc\r\n0\r\n\r\n" + post),
        "obs-fold-tab-pipelined": req(b"POST /echo HTTP/1.1\r\nX: a\r\n\tb\r\nContent-Length: 0\r\n\r\n" + alive),
        "absolute-target": req(b"POST http://h/echo?x=%zz HTTP/1.1\r\n\r\n"),
        "redirect": req(b"POST /api//v1/./metadata/isalive/ HTTP/1.1\r\n\r\n"),
        "multipart-boundary-too-long": req(b"POST /echo HTTP/1.1\r\nContent-Type: multipart/form-data; boundary="
                                           + b"b" * 71 + b"\r\nContent-Length: 2\r\n\r\nhi" + post),
        "multipart-longest-boundary": req(b"POST /echo HTTP/1.1\r\nContent-Type: multipart/form-data; boundary="
                                          + b"b" * 70 + b"\r\nContent-Length: 2\r\n\r\nhi" + post),
    }
    # Padded to the limits: replayed every run, but kept out of the timed
    # part's corpus, where their megabyte exchanges would be mutated half the
    # time; there the rare shape byte reaches them.
    limits = {
        "field-65533": req(post, 0xF8),
        "field-65534": req(post, 0xF9),
        "field-65535": req(post + alive, 0xFA),
        "name-65534": req(post, 0xFB),
        "head-limit-less-field": req(post + post, 0xFC),
        "head-at-limit": req(post, 0xFD),
        "head-over-limit": req(post, 0xFE),
        "head-field-over-limit": req(post, 0xFF),
        "head-over-limit-unended": req(b"POST /echo HTTP/1.1\r\nHost: x\r\n", 0xFF),
    }
    for name, c in cases.items():
        put("http_head", name, c)
    for name, c in limits.items():
        put("http_head", name, c, "replay")


def forms():
    """form_value: Content-Type line, query line, body."""
    mb = 1 << 20  # scripts/fuzz's -max_len for this target

    def inp(ct, query, body):
        return ct.encode() + b"\n" + query.encode() + b"\n" + (body if isinstance(body, bytes) else body.encode())

    def part(b, name, value, filename=None):
        disp = 'form-data; name="%s"' % name + ('; filename="%s"' % filename if filename else "")
        return "--%s\r\nContent-Disposition: %s\r\n\r\n%s\r\n" % (b, disp, value)

    mp = part("XyZ", "timeout", "9s", "timeout") + part("XyZ", "timeout", "3s") + "--XyZ--\r\n"
    cases = {
        "urlencoded": inp("application/x-www-form-urlencoded", "timeout=1s", "a=1&timeout=2s&access_token=t"),
        "urlencoded-charset": inp("application/x-www-form-urlencoded; charset=utf-8", "", "time%6Fut=5ms"),
        "query-only": inp("", "access_token=x%2By&timeout=%zz&timeout=4s#frag", ""),
        "bad-pairs": inp("application/x-www-form-urlencoded", "", "timeout;=1&timeout=%g&&=&timeout=+7s"),
        "multipart": inp("multipart/form-data; boundary=XyZ", "", mp),
        "multipart-quoted": inp('multipart/form-data; boundary="a b"', "x=1", part("a b", "access_token", "t") + "--a b--\r\n"),
        "multipart-longest-boundary": inp("multipart/form-data; boundary=" + "b" * 70, "", part("b" * 70, "timeout", "1s")),
        "multipart-boundary-too-long": inp("multipart/form-data; boundary=" + "b" * 71, "", part("b" * 71, "timeout", "1s")),
        "multipart-empty": inp("multipart/form-data; boundary=", "", "--\r\n\r\n"),
        "multipart-unended": inp("multipart/form-data; boundary=q", "", "--q\r\nContent-Disposition: form-data; name=timeout"),
    }
    for name, c in cases.items():
        put("form_value", name, c)

    # Replayed, not fuzzed from: bodies of the largest size whose searches
    # cost the square of a run when done naively.
    def runs(n, total):
        run = "-" * n + "x"
        return run * ((total - 200) // len(run))

    big = {
        "dashes-boundary-60000-bytes": inp("multipart/form-data; boundary=" + "-" * 60000, "", runs(60001, mb - 60100)),
        "dashes-longest-boundary": inp("multipart/form-data; boundary=" + "-" * 70, "", runs(71, mb)),
        "pairs": inp("application/x-www-form-urlencoded", "", "a&" * ((mb - 100) // 2)),
    }
    for name, c in big.items():
        assert len(c) <= mb, name
        put("form_value", name, c, "replay")


if __name__ == "__main__":
    bodies()
    documents()
    tokens()
    zk()
    gofmt()
    clog()
    http()
    forms()
