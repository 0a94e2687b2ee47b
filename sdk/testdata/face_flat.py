#!/usr/bin/env python3
"""An encoder and decoder of the face flat form written from its byte layout alone.

  face_flat.py write FILE   writes FACE (below) as flat data, keys in an order of our own
  face_flat.py check FILE   decodes FILE and exits 0 when it holds exactly FACE
  face_flat.py write-list FILE   writes a face list of FACE twice, named "album"
  face_flat.py keys FILE KEY...  decodes FILE whole and exits 0 when its top-level keys are KEY...

Layout: "DATA", entry count, then per entry key length, key bytes, type tag and value; all
integers 32-bit little-endian, floats IEEE single. Tags: 1 bool, 2 int, 3 float, 4 string,
5 bytes, 6 ints, 7 floats, 8 dictionary, 9 array of dictionaries.
"""
import struct
import sys

INT, FLOAT, STRING, BYTES, DICT, DICTS = 2, 3, 4, 5, 8, 9


class Typed:
    def __init__(self, tag, value):
        self.tag, self.value = tag, value

    def __eq__(self, other):
        return isinstance(other, Typed) and (self.tag, self.value) == (other.tag, other.value)

    def __repr__(self):
        return f"Typed({self.tag}, {self.value!r})"


def i(v):
    return Typed(INT, v)


def f(v):
    return Typed(FLOAT, v)


def s(v):
    return Typed(STRING, v)


def detection(x, y, category, name, scale=1.5, yaw=10.0, roll=-5.0):
    # Values exact in single precision, so that equality is exact.
    return {"x": f(x), "y": f(y), "confidence": f(2.25), "log_likelihood": f(3.5),
            "scale_factor": f(scale), "width": i(24), "height": i(32), "model_name": s(name),
            "yaw": f(yaw), "pitch": f(0.0), "roll": f(roll), "model_category": s(category)}


def tracked(x, y):
    d = detection(x, y, "face", "face-arbitrated")
    d.update({"track_id": i(7), "track_confidence": f(0.75), "confidence_level": i(3),
              "frame_number": i(12)})
    return d


FACE = {
    "detection": Typed(DICT, detection(100.5, 80.25, "face", "face-arbitrated")),
    "tracked_object": Typed(DICT, tracked(101.0, 81.0)),
    "detection_by_yaw": Typed(DICTS, [detection(100.0 + k, 80.0, "face", f"face-y{k}-r0")
                                      for k in range(5)]),
    "landmarks": Typed(DICTS, [detection(90.0, 75.0, "left_eye", "left_eye-a"),
                               detection(110.0, 75.0, "right_eye", "right_eye-a"),
                               detection(100.0, 90.0, "nose_base", "nose_base-a")]),
    "used_landmark_pose_determination": i(1),
    "thumbnail": Typed(BYTES, bytes(range(0, 256, 3))),
    "template_type": s("frontal_22_b"),
    "templates": Typed(DICTS, [{"model": s("frontal-a"), "is_reflected": i(1),
                                "argument": i(2),
                                "precodes": Typed(DICTS, [
                                    {"ordering": Typed(BYTES, bytes([3, 1, 2, 0])),
                                     "magnitude": Typed(BYTES, bytes([9, 8]))},
                                    {"ordering": Typed(BYTES, b""),
                                     "magnitude": Typed(BYTES, bytes([255]))}])}]),
    "string": s("Ada Lovelace"),
    "id": i(42),
    "sdk_version": s("5.2.2"),
}


def encode(d):
    out = bytearray(b"DATA")
    out += struct.pack("<i", len(d))
    for key in sorted(d, reverse=True):  # any order will do for a reader
        value = d[key]
        if isinstance(value, dict):
            value = Typed(DICT, value)
        raw = key.encode()
        out += struct.pack("<i", len(raw)) + raw + struct.pack("<i", value.tag)
        v = value.value
        if value.tag == INT:
            out += struct.pack("<i", v)
        elif value.tag == FLOAT:
            out += struct.pack("<f", v)
        elif value.tag in (STRING, BYTES):
            b = v.encode() if value.tag == STRING else v
            out += struct.pack("<i", len(b)) + b
        elif value.tag == DICT:
            out += encode(v)
        elif value.tag == DICTS:
            out += struct.pack("<i", len(v))
            for item in v:
                out += encode(item)
        else:
            raise ValueError(value.tag)
    return bytes(out)


def decode(data, pos=0):
    if data[pos:pos + 4] != b"DATA":
        raise ValueError("no DATA at %d" % pos)
    (count,) = struct.unpack_from("<i", data, pos + 4)
    pos += 8
    d = {}
    for _ in range(count):
        (n,) = struct.unpack_from("<i", data, pos)
        key = data[pos + 4:pos + 4 + n].decode()
        pos += 4 + n
        (tag,) = struct.unpack_from("<i", data, pos)
        pos += 4
        if tag == 1:
            v = data[pos] != 0
            pos += 1
        elif tag == INT:
            (v,) = struct.unpack_from("<i", data, pos)
            pos += 4
        elif tag in (6, 7):
            (n,) = struct.unpack_from("<i", data, pos)
            v = list(struct.unpack_from("<%d%s" % (n, "i" if tag == 6 else "f"), data, pos + 4))
            pos += 4 + 4 * n
        elif tag == FLOAT:
            (v,) = struct.unpack_from("<f", data, pos)
            pos += 4
        elif tag in (STRING, BYTES):
            (n,) = struct.unpack_from("<i", data, pos)
            v = data[pos + 4:pos + 4 + n]
            v = v.decode() if tag == STRING else bytes(v)
            pos += 4 + n
        elif tag == DICT:
            v, pos = decode(data, pos)
        elif tag == DICTS:
            (n,) = struct.unpack_from("<i", data, pos)
            pos += 4
            v = []
            for _ in range(n):
                item, pos = decode(data, pos)
                v.append(item)
        else:
            raise ValueError("tag %d" % tag)
        d[key] = Typed(tag, v)
    return d, pos


def plain(d):
    """Nested dictionaries without their Typed wrapper, for comparison."""
    out = {}
    for key, value in d.items():
        v = value.value if isinstance(value, Typed) else value
        if isinstance(v, dict):
            v = plain(v)
        elif isinstance(v, list):
            v = [plain(x) for x in v]
        out[key] = (value.tag if isinstance(value, Typed) else DICT, v)
    return out


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "write":
        with open(path, "wb") as out:
            out.write(encode(FACE))
        return 0
    if command == "write-list":
        face = {k: v for k, v in FACE.items() if k != "sdk_version"}
        with open(path, "wb") as out:
            out.write(encode({"objects": Typed(DICTS, [face, face]), "source_name": s("album"),
                              "sdk_version": s("5.2.2")}))
        return 0
    with open(path, "rb") as source:
        data = source.read()
    decoded, end = decode(data)
    if command == "keys":
        if end != len(data) or sorted(decoded) != sorted(sys.argv[3:]):
            print(sorted(decoded), file=sys.stderr)
            return 1
        return 0
    if end != len(data):
        print("trailing bytes", file=sys.stderr)
        return 1
    expected, got = plain(FACE), plain(decoded)
    if expected != got:
        for key in sorted(set(expected) | set(got)):
            if expected.get(key) != got.get(key):
                print(key, expected.get(key), got.get(key), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
