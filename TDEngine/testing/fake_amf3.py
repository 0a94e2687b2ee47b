"""The AMF3 values the engine writes and reads, for the fakes: one value per message, back to back.

decode(buf, pos) -> (value, next pos) reads one whole value with fresh reference tables and
raises Truncated when `buf` ends inside it (the caller waits for more bytes).  It reads what the
engine writes: undefined and null (None), booleans, 29-bit integers, doubles (a whole double
outside the integer range reads as an int, as the engine reads it), strings, dense arrays (an
associative part is refused), objects with inline or referenced traits (sealed members too), byte
arrays (bytes), references to strings, traits and objects, and the engine's stream objects (the
externalizable classes "amf3.stream.string", "amf3.stream.binary" and "amf3.stream.array" that it
writes for a value of unknown size once "amf3_stream_extension" is agreed: strings and binaries as
pieces of a U29 length and bytes, arrays as values, each ended by a zero byte).

encode(value) -> bytes writes None, bool, int (the integer marker within 29 bits, else a double),
float, str, bytes, list and dict (anonymous dynamic objects; the first traits inline, then
referenced), with string references.

Run as a program with a folder of vectors (`hex` line, then the JSON text; {"$binary": hex} for
bytes), it checks that every vector decodes to its JSON value and encodes back to bytes that
decode to it again; exit status 0 when all do.
"""
import json
import os
import struct
import sys


class Truncated(Exception):
    pass


class Malformed(Exception):
    pass


INT_MIN, INT_MAX = -(1 << 28), (1 << 28) - 1


def decode(buf, pos=0):
    reader = _Reader(buf, pos)
    value = reader.value()
    return value, reader.pos


class _Reader:
    def __init__(self, buf, pos):
        self.buf, self.pos = buf, pos
        self.strings, self.objects, self.traits = [], [], []

    def byte(self):
        if self.pos >= len(self.buf):
            raise Truncated()
        self.pos += 1
        return self.buf[self.pos - 1]

    def bytes(self, n):
        if self.pos + n > len(self.buf):
            raise Truncated()
        self.pos += n
        return bytes(self.buf[self.pos - n:self.pos])

    def u29(self):
        n = 0
        for _ in range(3):
            b = self.byte()
            if not b & 0x80:
                return (n << 7) | b
            n = (n << 7) | (b & 0x7F)
        return (n << 8) | self.byte()

    def ref(self, table, index, what):
        if index >= len(table):
            raise Malformed("bad %s reference %d" % (what, index))
        return table[index]

    def string(self):
        header = self.u29()
        if not header & 1:
            return self.ref(self.strings, header >> 1, "string")
        text = self.bytes(header >> 1).decode("utf-8")
        if text:
            self.strings.append(text)
        return text

    def stream(self, name):
        if name not in ("amf3.stream.string", "amf3.stream.binary", "amf3.stream.array"):
            raise Malformed("externalizable class %r" % name)
        if name == "amf3.stream.array":
            out = []
            self.objects.append(out)
            while True:
                if self.pos < len(self.buf) and self.buf[self.pos] == 0x00:
                    self.pos += 1
                    return out
                out.append(self.value())
        self.objects.append(None)
        data = bytearray()
        while True:
            n = self.u29()
            if n == 0:
                break
            data += self.bytes(n)
        if name == "amf3.stream.binary":
            self.objects[-1] = bytes(data)
            return bytes(data)
        return data.decode("utf-8")

    def value(self):
        marker = self.byte()
        if marker in (0x00, 0x01):
            return None
        if marker in (0x02, 0x03):
            return marker == 0x03
        if marker == 0x04:
            n = self.u29()
            return n - (1 << 29) if n & (1 << 28) else n
        if marker == 0x05:
            d = struct.unpack(">d", self.bytes(8))[0]
            if d == d and abs(d) != float("inf") and d == int(d) and -(2.0 ** 63) <= d < 2.0 ** 63:
                return int(d)
            return d
        if marker == 0x06:
            return self.string()
        if marker == 0x09:
            header = self.u29()
            if not header & 1:
                return self.ref(self.objects, header >> 1, "object")
            if self.string() != "":
                raise Malformed("associative array part")
            out = []
            self.objects.append(out)
            for _ in range(header >> 1):
                out.append(self.value())
            return out
        if marker == 0x0A:
            header = self.u29()
            if not header & 1:
                return self.ref(self.objects, header >> 1, "object")
            if not header & 2:
                dynamic, sealed = self.ref(self.traits, header >> 2, "traits")
                if dynamic == "stream":
                    raise Malformed("stream traits referenced")
            else:
                if header & 4:
                    if header != 0x07:
                        raise Malformed("externalizable object")
                    self.traits.append(("stream", []))
                    return self.stream(self.string())
                dynamic = bool(header & 8)
                self.string()  # class name
                sealed = [self.string() for _ in range(header >> 4)]
                self.traits.append((dynamic, sealed))
            out = {}
            self.objects.append(out)
            for name in sealed:
                out[name] = self.value()
            while dynamic:
                name = self.string()
                if name == "":
                    break
                out[name] = self.value()
            return out
        if marker == 0x0C:
            header = self.u29()
            if not header & 1:
                return self.ref(self.objects, header >> 1, "object")
            data = self.bytes(header >> 1)
            self.objects.append(data)
            return data
        raise Malformed("marker 0x%02x" % marker)




def encode(value):
    out = bytearray()
    strings = {}
    traits_sent = [False]

    def u29(n):
        if n < 0x80:
            out.append(n)
        elif n < 0x4000:
            out.extend(((n >> 7) | 0x80, n & 0x7F))
        elif n < 0x200000:
            out.extend(((n >> 14) | 0x80, ((n >> 7) & 0x7F) | 0x80, n & 0x7F))
        else:
            out.extend(((n >> 22) | 0x80, ((n >> 15) & 0x7F) | 0x80, ((n >> 8) & 0x7F) | 0x80,
                        n & 0xFF))

    def string(text):
        if text == "":
            return u29(1)
        if text in strings:
            return u29(strings[text] << 1)
        strings[text] = len(strings)
        data = text.encode("utf-8")
        u29((len(data) << 1) | 1)
        out.extend(data)

    def val(v):
        if v is None:
            out.append(0x01)
        elif v is True or v is False:
            out.append(0x03 if v else 0x02)
        elif isinstance(v, int) and INT_MIN <= v <= INT_MAX:
            out.append(0x04)
            u29(v & 0x1FFFFFFF)
        elif isinstance(v, (int, float)):
            out.append(0x05)
            out.extend(struct.pack(">d", float(v)))
        elif isinstance(v, str):
            out.append(0x06)
            string(v)
        elif isinstance(v, (bytes, bytearray)):
            out.append(0x0C)
            u29((len(v) << 1) | 1)
            out.extend(v)
        elif isinstance(v, (list, tuple)):
            out.append(0x09)
            u29((len(v) << 1) | 1)
            string("")
            for e in v:
                val(e)
        elif isinstance(v, dict):
            out.append(0x0A)
            if traits_sent[0]:
                u29(0x01)
            else:
                u29(0x0B)
                string("")
                traits_sent[0] = True
            for k, e in v.items():
                string(str(k))
                val(e)
            string("")
        else:
            raise TypeError("cannot encode %r" % (v,))

    val(value)
    return bytes(out)


def to_json(v):
    """A decoded value with bytes as {"$binary": hex}, for JSON event lines."""
    if isinstance(v, (bytes, bytearray)):
        return {"$binary": bytes(v).hex()}
    if isinstance(v, list):
        return [to_json(e) for e in v]
    if isinstance(v, dict):
        return {k: to_json(e) for k, e in v.items()}
    return v


def from_json(v):
    if isinstance(v, list):
        return [from_json(e) for e in v]
    if isinstance(v, dict):
        if set(v) == {"$binary"}:
            return bytes.fromhex(v["$binary"])
        return {k: from_json(e) for k, e in v.items()}
    return v


def _same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, (int, float)) and isinstance(b, (int, float)) and float(a) == float(b)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(map(_same, a, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


_STRING_CLASS = "25" + b"amf3.stream.string".hex()
# The engine's stream objects, as its push encoder writes them (its own tests hold the same bytes).
STREAM_VECTORS = [
    ("0a07" + _STRING_CLASS + "03616263026465" "00", "abcde"),
    ("090501" "0a07" + _STRING_CLASS + "026162" "00" "0a0700" "026364" "00", ["ab", "cd"]),
    ("090701" "0a07" + _STRING_CLASS + "026162" "00" "0a0b0101" "0a0501", ["ab", {}, {}]),
    ("0a0723" + b"amf3.stream.array".hex() + "040103" "00", [1, True]),
    ("0a0725" + b"amf3.stream.binary".hex() + "020102" "0103" "00", {"$binary": "010203"}),
]


def check_stream_vectors():
    failures = 0
    for hex_text, expected in STREAM_VECTORS:
        data = bytes.fromhex(hex_text)
        got, end = decode(data)
        if end != len(data) or not _same(got, from_json(expected)):
            failures += 1
            print("FAIL stream %s: %r" % (hex_text, got))
        for cut in range(len(data)):
            try:
                decode(data[:cut])
                failures += 1
                print("FAIL stream %s: read from %d bytes" % (hex_text, cut))
                break
            except Truncated:
                pass
    return failures


def check_vectors(folder):
    failures = check_stream_vectors()
    names = sorted(n for n in os.listdir(folder) if n.endswith(".hex"))
    for name in names:
        with open(os.path.join(folder, name)) as f:
            hex_line, json_line = f.readline().strip(), f.readline()
        expected = from_json(json.loads(json_line))
        data = bytes.fromhex(hex_line)
        got, end = decode(data)
        again, _ = decode(encode(got))
        if end != len(data) or not _same(got, expected) or not _same(again, expected):
            failures += 1
            print("FAIL %s: %r (again %r), expected %r" % (name, got, again, expected))
        for cut in range(len(data)):
            try:
                decode(data[:cut])
                failures += 1
                print("FAIL %s: read from %d of %d bytes" % (name, cut, len(data)))
                break
            except Truncated:
                pass
    print("%d vectors, %d failures" % (len(names), failures))
    return failures == 0 and len(names) > 0


if __name__ == "__main__":
    sys.exit(0 if check_vectors(sys.argv[1]) else 1)
