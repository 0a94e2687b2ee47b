#!/usr/bin/env python3
"""Black-box test of faces end to end: the built engine, with the planted-faces models in
"models" beside the program, finds, stores and recognises the planted faces of a library.

The planted world (the models, the photos and their manifest) is the one planted_faces_tool
wrote for the library's own tests; it is only read here.  A copy of the program
sits in a folder beside a link to those models.  Four 640 x 480 photos of four faces, one of
each planted identity, become a library made with "createLibrary" over HTTP: two lossless PNGs
of upright faces, a JPEG of the same whose file holds the photo a quarter turn anticlockwise
with the EXIF orientation (6, "right - top") that turns it back for the viewer (written by
exiftool), and a PNG of faces turned 10 degrees either way in the picture plane:
- every photo leaves the detection queue processed, with one face per planted face, its box
  centred on the planted head and turned with it, and its eyes on the planted ones as the
  viewer sees the photo, while the stored box, its angle and the stored eyes lie in the frame
  of the file as it is;
- the unknown faces of each identity share a cluster that no other identity's faces are in;
- a person made with "newPerson" and given one face with "assignFaces" is suggested for the
  other faces of that identity and for no other; "facesCounts", "getFaceDetails" and
  "getUnreviewedIdentities" show it;
- accepting those suggestions with "assignFaces" and undoing that, at once or once recognition
  has handled the acceptance, brings them back;
- "undo" of the naming takes the suggestions back;
- once the engine has stopped (it holds the library's files exclusively), sqlite3 reads the
  boxes and eyes of the "faces" rows, a template and a crop for each.

Usage: faces_blackbox_test.py PATH_TO_TDEngine PATH_TO_PLANTED_WORLD
Waits are on the engine's log (inotify) and its replies; the time limits are only guards.
"""
import json
import math
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from blackbox import Client, check, engine_home, log_text, run_in_temp, turned_grey_jpeg  # noqa: E402
from test_photos import grey_png, pgm_pixels  # noqa: E402
from ui_steps import SKIP, library_detected, program_beside_models, sqlite3  # noqa: E402

# The photos: file name, the planted picture it shows, and whether its file holds it turned a
# quarter anticlockwise, with the EXIF orientation that turns it back.
PHOTOS = (("planted0.png", "small.pgm", False), ("planted1.png", "small.pgm", False),
          ("planted2.jpg", "small.pgm", True), ("planted3.png", "rolled.pgm", False))
# Each planted identity has one face in each photo.
VARIANTS = len(PHOTOS)
# How far a stored box centre or eye may lie from the planted one, in photo pixels (the stored
# eyes sit a twentieth of the eye distance above the found ones, and are whole pixels in replies;
# the box centre is cut to whole pixels of the file's frame, which for the turned photo moves it
# up to a pixel the other way in the viewer's; the eyes of faces turned in the picture plane are
# found a little less exactly).
CENTRE_TOLERANCE = 3.5
EYE_TOLERANCE = 4.0
# Degrees between a stored box's angle and the face's turn in the file (the eyes are found to a
# few pixels, their line to a few degrees).
ANGLE_TOLERANCE = 5.0


def read_manifest(world):
    """{picture name: (width, height, [face dict])} from the planted world's manifest."""
    pictures, current = {}, None
    with open(os.path.join(world, "manifest.txt")) as f:
        for line in f:
            words = line.split()
            if words and words[0] == "picture":
                current = pictures[words[1]] = (int(words[2]), int(words[3]), [])
            elif words and words[0] == "face" and current is not None:
                v = [float(w) for w in words[1:]]
                current[2].append({"centre": (v[0], v[1]), "scale": v[2], "roll": v[3],
                                   "identity": int(v[4]), "eyes": ((v[5], v[6]), (v[7], v[8])),
                                   "nose": (v[9], v[10])})
            elif words and words[0] == "clip":
                current = None
    return pictures


class Photo:
    """A photo's planted faces (as the viewer sees them) and the stored frame, the photo's file
    as it is: when the viewer turns the file a quarter clockwise, (x, y) of the file is seen at
    (H - 1 - y, x)."""

    def __init__(self, width, turned, planted):
        self.width, self.turned, self.planted = width, turned, planted

    def point(self, p):
        """The file's point of a point the viewer sees."""
        return (p[1], self.width - 1 - p[0]) if self.turned else tuple(p)

    def angle(self, p):
        """The stored angle of planted face p's box in the file, clockwise (the face's turn, less
        the viewer's quarter turn)."""
        return p["roll"] - (90.0 if self.turned else 0.0)


def expected_box(p):
    """The box the engine stores for a face whose eyes are found where they were planted:
    3.1 by 3.8 eye distances grown by a fifth, centred 0.12 eye distances from the eyes'
    midpoint towards the nose."""
    (ax, ay), (bx, by) = p["eyes"]
    d = math.dist((ax, ay), (bx, by))
    mx, my = (ax + bx) / 2, (ay + by) / 2
    nx, ny = -(by - ay) / d, (bx - ax) / d
    if nx * (p["nose"][0] - mx) + ny * (p["nose"][1] - my) < 0:
        nx, ny = -nx, -ny
    return (mx + 0.12 * d * nx, my + 0.12 * d * ny), (1.2 * 3.1 * d, 1.2 * 3.8 * d)


def box_error(p, box, photo):
    """The distance of a stored box's centre (in the stored frame) from the expected one, with
    checks of its size (the same in both frames) and its angle."""
    centre, size = expected_box(p)
    for got, want in zip(box[2:4], size):
        check(abs(got - want) <= 0.05 * want, f"box {box}, expected size {size} for {p}")
    check(abs(box[4] - photo.angle(p)) <= ANGLE_TOLERANCE,
          f"box angle {box[4]}, expected {photo.angle(p)} for {p}")
    return math.dist(photo.point(centre), box[:2])


def planted_of(face, photo_of):
    """The planted face of the reported face's photo nearest to the midpoint of its eyes as the
    viewer sees them."""
    a, b = face["ImageLeftEye"], face["ImageRightEye"]
    mid = ((a[0] + b[0]) / 2, (a[1] + b[1]) / 2)
    return min(photo_of[key(face["ImageId"])].planted, key=lambda p: math.dist(p["centre"], mid))


def faces_by_identity(client, photo_of):
    faces = client.call("getFaceDetails", {"Details": 1})
    by_identity = {}
    for face in faces:
        by_identity.setdefault(planted_of(face, photo_of)["identity"], []).append(face)
    return faces, by_identity


def eye_error(got, want):
    """How far a face's two eyes lie from the planted two, paired the nearer way round."""
    (a, b), (c, d) = got, want
    return min(max(math.dist(a, c), math.dist(b, d)), max(math.dist(a, d), math.dist(b, c)))


def key(image_id):
    """An id in the engine's explicit form, as a dictionary key."""
    return json.dumps(image_id, sort_keys=True)


SLEEPING = "FaceRecognition: queue empty (sleeping)"
# The event of faces named, as recognition takes it.
FACES_ASSIGNED = re.compile(r"FaceRecognition: \d+ faces assigned")


def face_update(faces):
    """The line of the face update of `faces` faces, comparing or finding no person to compare."""
    return re.compile(rf"FaceRecognition: comparing {faces} faces to \d+ persons"
                      r"|no faces to update")


def recognition_idle(log, user_directory, start, after):
    """Waits until the log, past its first `start` characters, has a line that matches `after`
    and then the line of the recognition thread falling idle, which it writes only when it finds
    nothing left to do."""
    def idle():
        text = log_text(user_directory)[start:]
        found = after.search(text)
        return found is not None and SLEEPING in text[found.end():]

    log.wait(idle, f"recognition falls idle after {after.pattern!r}")


def run(engine, world, root):
    for needed in ("sqlite3", "cjpeg", "exiftool"):
        if subprocess.run(["which", needed], capture_output=True).returncode != 0:
            print(f"{needed} missing")
            return SKIP
    pictures = read_manifest(world)
    photos = os.path.join(root, "photos")
    os.makedirs(photos)
    by_name = {}
    for k, (name, source, turned) in enumerate(PHOTOS):
        width, height, planted = pictures[source]
        w, h, pixels = pgm_pixels(os.path.join(world, source))
        check((w, h) == (width, height), "the manifest's size")
        pixels[0] = k  # a corner pixel makes each copy a photo of its own
        if turned:
            turned_grey_jpeg(os.path.join(photos, name), w, h, pixels, 100)
        else:
            grey_png(os.path.join(photos, name), w, h, pixels)
        by_name[name] = Photo(w, turned, planted)
    identities = sorted({p["identity"] for p in planted})
    check(len(identities) == len(planted) >= 3, f"one face per identity: {planted}")
    check(all(sorted(p["identity"] for p in photo.planted) == identities
              for photo in by_name.values()), "one face of each identity in each photo")
    program = program_beside_models(engine, world, root)
    env, user_directory = engine_home(root)

    process = subprocess.Popen([program, "-d"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               env=env)
    try:
        port, log, _ = library_detected(process, user_directory, photos, VARIANTS)
        text = log_text(user_directory)
        check("no usable face detection models" not in text, "the planted models are read")

        client = Client(port)
        client.call("version", {"protocolVersion": 1, "idString": "faces-blackbox"})
        photo_of = {}
        for photo in client.call("photos", {"localPathLevel": 1}):
            name = os.path.basename(photo["Paths"][0])
            photo_of[key(photo["ImageId"])] = by_name[name]
            turned = by_name[name].turned
            check((photo["RawWidth"], photo["RawHeight"]) == ((h, w) if turned else (w, h))
                  and (photo["Width"], photo["Height"]) == (w, h),
                  f"the stored and the viewed size of {name}: {photo}")
            check((photo.get("Manipulations") or []) == ([{"rotate": 90}] if turned else []),
                  f"the EXIF orientation of {name} is a quarter turn: {photo}")
        faces, by_identity = faces_by_identity(client, photo_of)
        check(len(faces) == VARIANTS * len(planted),
              f"found {len(faces)} of {VARIANTS * len(planted)} planted faces: {faces}")
        errors, eye_errors = [], []
        for face in faces:
            eyes = [face.get("ImageLeftEye"), face.get("ImageRightEye")]
            check(all(eyes), f"eyes of {face}")
            p = planted_of(face, photo_of)
            errors.append(box_error(p, face["RawBox"], photo_of[key(face["ImageId"])]))
            eye_errors.append(eye_error(eyes, p["eyes"]))
        print(f"found {len(faces)}/{VARIANTS * len(planted)} planted faces (one photo turned by "
              f"its EXIF orientation, one of faces turned in the picture plane); stored box "
              f"centre error {sum(errors) / len(errors):.2f} px on average, {max(errors):.2f} at "
              f"most; eye error {sum(eye_errors) / len(eye_errors):.2f} px on average, "
              f"{max(eye_errors):.2f} at most")
        check(max(errors) <= CENTRE_TOLERANCE, f"box centres {max(errors):.2f} px off")
        check(max(eye_errors) <= EYE_TOLERANCE, f"eyes {max(eye_errors):.2f} px off")
        for identity in identities:
            check(len(by_identity.get(identity, [])) == VARIANTS,
                  f"identity {identity}: {by_identity.get(identity)}")

        def clusters_formed(skip=()):
            _, grouped = faces_by_identity(client, photo_of)
            seen = {}
            for identity in identities:
                if identity in skip:
                    continue
                # Ids come in the engine's explicit form, objects as well as numbers.
                ids = {json.dumps(f.get("ClusterId"), sort_keys=True) for f in grouped[identity]}
                if len(ids) != 1 or "null" in ids:
                    return False
                seen[ids.pop()] = identity
            return len(seen) == len(identities) - len(skip)

        log.wait(clusters_formed, "each identity's unknown faces form a cluster of their own")

        named_identity = identities[0]
        named_face = by_identity[named_identity][0]["FaceId"]
        others = {f["FaceId"] for f in by_identity[named_identity][1:]}
        person = client.call("newPerson", {"FirstName": "Ann"})
        undo = client.call("assignFaces", {"FaceIds": [named_face], "PersonId": person})

        def suggested():
            found = client.call("getFaceDetails", {"FaceTypes": ["suspect"]})
            return {f["FaceId"]: f["SuspectIds"] for f in found}

        log.wait(lambda: set(suggested()) == others,
                 "the person is suggested for the identity's other faces")
        check(all(ids == [person] for ids in suggested().values()), f"{suggested()}")
        check(client.call("getUnreviewedIdentities", {}) == [person], "unreviewed identities")
        counts = client.call("facesCounts", {"Items": ["faces", "unknown", "suspect",
                                                       "confirmed", "manual"]})
        total = VARIANTS * len(planted)
        check(counts == [total, total - VARIANTS, VARIANTS - 1, 1, 0], f"facesCounts {counts}")
        named = client.call("getFaceDetails", {"PersonIds": [person]})
        check({f["FaceId"] for f in named} == {named_face} | others,
              f"the person's faces and suggestions: {named}")
        check(clusters_formed(skip=(named_identity,)), "the unknown identities keep clusters")

        # Accepting the suggestions, undone at once and once recognition has handled the
        # acceptance: the faces are suggested again.
        for at_once in (True, False):
            when = "at once" if at_once else "after recognition"
            start = len(log_text(user_directory))
            accepted = client.call("assignFaces", {"FaceIds": sorted(others), "PersonId": person})
            if not at_once:
                recognition_idle(log, user_directory, start, FACES_ASSIGNED)
                counts = client.call("facesCounts", {"Items": ["unknown", "suspect", "confirmed"]})
                check(counts == [total - VARIANTS, 0, VARIANTS], f"facesCounts accepted {counts}")
            start = len(log_text(user_directory))
            client.call("undo", {"Handle": accepted})
            # The faces, unknown again, are dirty: the face update that takes them runs after
            # the undo's commit, and the thread falls idle only once every change is handled.
            recognition_idle(log, user_directory, start, face_update(len(others)))
            check(suggested() == {face: [person] for face in others},
                  f"the suggestions after the acceptance undone {when}: {suggested()}")
            counts = client.call("facesCounts", {"Items": ["faces", "unknown", "suspect",
                                                           "confirmed", "manual"]})
            check(counts == [total, total - VARIANTS, VARIANTS - 1, 1, 0],
                  f"facesCounts after the acceptance undone {when}: {counts}")

        client.call("undo", {"Handle": undo})
        log.wait(lambda: not suggested(), "undo of the naming takes the suggestions back")
        check(client.call("getUnreviewedIdentities", {}) == [], "nothing unreviewed after undo")
        counts = client.call("facesCounts", {"Items": ["unknown", "suspect", "confirmed"]})
        check(counts == [total, 0, 0], f"facesCounts after undo {counts}")
    finally:
        process.stdin.close()
        code = process.wait(timeout=120)
    check(code == 0, f"engine exit status {code}")

    data = os.path.join(photos, "Tandorelle Data")
    library = os.path.join(data, "library.db")
    counts = sqlite3(library, "SELECT COUNT(*), SUM(processed <> 0) FROM images;")
    check(counts == f"{VARIANTS}|{VARIANTS}", f"images, processed: {counts}")
    rows = sqlite3(library, "SELECT bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate, left_eye_x, "
                            "left_eye_y, right_eye_x, right_eye_y, file_path FROM faces JOIN "
                            "image_files USING (imageid);")
    for row in rows.splitlines():
        fields = row.split("|")
        v = [float(x) for x in fields[:9]]
        photo = by_name[os.path.basename(fields[9])]
        p = min(photo.planted, key=lambda q: math.dist(photo.point(q["centre"]), v[:2]))
        check(box_error(p, v, photo) <= CENTRE_TOLERANCE, f"stored box {row} for {p}")
        check(eye_error((v[5:7], v[7:9]), [photo.point(e) for e in p["eyes"]]) <= EYE_TOLERANCE,
              f"stored eyes {row} for {p}")
    check(len(rows.splitlines()) == VARIANTS * len(planted), f"faces rows {rows}")
    stored = sqlite3(library, f"ATTACH '{os.path.join(data, 'templates.db')}' AS t; "
                              f"ATTACH '{os.path.join(data, 'faces.db')}' AS c; "
                              "SELECT (SELECT COUNT(*) FROM faces f JOIN t.face_templates x "
                              "ON x.faceid = f.faceid AND length(x.zvr_template) > 0), "
                              "(SELECT COUNT(*) FROM faces f JOIN c.face_extracted x "
                              "ON x.faceid = f.faceid AND length(x.extracted_face) > 0);")
    check(stored == f"{len(rows.splitlines())}|{len(rows.splitlines())}",
          f"templates, crops: {stored}")
    return 0


def main(engine, world):
    return run_in_temp("faces", run, engine, world)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
