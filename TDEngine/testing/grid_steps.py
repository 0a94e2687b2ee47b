"""Steps of the black boxes (and figures) of a photo grid beside an import: a card of copies of
one camera-size photo, the import of a card awaited, the lag of the listing behind it, the UI's
photo grid fetching the thumbnails of new photos, a user editing a caption, and a UI connecting
anew: each keeps how long its calls took.
"""
import os
import queue
import threading
import time

from blackbox import Client, check, http_get
from test_photos import own_copy, tiny_jpeg

EDIT_PACE = 0.5  # seconds between two caption edits, or two new connections
LIST_PACE = 0.5  # seconds between two listings of the grid, or of a look for an import's end
# How long the end of a test waits for a call of the grid or the editor under way: a failed
# check is told without waiting for the engine's backlog.
JOIN_SECONDS = 10


def write_card(folder, picture, tag, photos):
    """`photos` copies of `picture` (or of each picture of a list in turn), each made its own by
    a comment; their paths."""
    pictures = picture if isinstance(picture, list) else [picture]
    os.makedirs(folder)
    paths = []
    for i in range(photos):
        path = os.path.join(folder, f"{tag}{i:04d}.jpg")
        with open(path, "wb") as f:
            f.write(own_copy(pictures[i % len(pictures)], f"{tag} {i}"))
        paths.append(path)
    return paths


def listed(client):
    return client.call("photos", {"requestedDetails": 0})


def import_card(client, album, paths, folder_import):
    """Imports the card into `album` and waits for the import's end: the moment it ended."""
    if folder_import:
        args = {"AlbumId": album, "SourcePaths": os.path.dirname(paths[0])}
        method = "importPhotosFromDirectory"
    else:
        args = {"AlbumId": album, "SourcePaths": paths}
        method = "importPhotos"
    call = client.call("bgAsync", {"method": method, "args": args})
    while True:
        update = client.notification("CallUpdate")
        check(update["id"] == call, f"update of another call: {update}")
        if update.get("code") is not None:
            check(update["code"] == 0, f"{method} failed: {update}")
            return time.monotonic()


def lag_until_listed(client, count, ended, guard, photos):
    """Seconds from `ended` until the listing holds `count` photos, the last `photos` of them
    the card's; fails after `guard` s."""
    while True:
        n = len(listed(client))
        now = time.monotonic()
        if n >= count:
            return now - ended
        check(now - ended < guard, f"{n - count + photos} of {photos} photos listed "
                                   f"{now - ended:.1f} s after the import ended")
        time.sleep(LIST_PACE)


class Grid:
    """The UI's photo grid: one connection lists the photos, newest first, every LIST_PACE
    seconds, and `fetchers` connections fetch each new photo's thumbnail once: over HTTP GET,
    and with `by_call` the first `by_call` of them by the JSON call instead."""

    def __init__(self, port, shown, fetchers, by_call=0):
        self.port = port
        self.seen = set(shown)
        self.wanted = queue.LifoQueue()  # the newest photo first
        self.done = threading.Event()
        self.fetched = 0
        self.failure = None
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.lister, daemon=True)]
        self.threads += [threading.Thread(target=self.fetcher, args=(i < by_call,), daemon=True)
                         for i in range(fetchers)]

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(JOIN_SECONDS)
        check(self.failure is None, f"the grid failed: {self.failure!r}")

    def wait_fetched(self, count, guard):
        """Waits until `count` thumbnails are fetched; fails after `guard` seconds."""
        end = time.monotonic() + guard
        while True:
            with self.lock:
                fetched = self.fetched
            if fetched >= count:
                return
            check(self.failure is None, f"the grid failed: {self.failure!r}")
            check(time.monotonic() < end, f"the grid fetched {fetched} of {count} thumbnails "
                                          f"in {guard} s")
            self.done.wait(LIST_PACE)

    def lister(self):
        client = Client(self.port)
        try:
            while not self.done.is_set():
                for image in listed(client):
                    if image not in self.seen:
                        self.seen.add(image)
                        self.wanted.put(image)
                self.done.wait(LIST_PACE)
        except BaseException as e:  # reported by stop()
            self.failure = e
        finally:
            client.close()

    def fetcher(self, by_call):
        client = Client(self.port) if by_call else None
        try:
            while not self.done.is_set():
                try:
                    image = self.wanted.get(timeout=0.1)
                except queue.Empty:
                    continue
                if client:
                    reply = client.reply("getPhotoThumbnail", {"ImageId": image})
                    check(reply.get("code") == 0 and reply.get("data"),
                          f"getPhotoThumbnail of {image}: {reply.get('code')}")
                else:
                    status, _, body = http_get(self.port, "getPhotoThumbnail", {"ImageId": image})
                    check(status == 200 and body, f"getPhotoThumbnail of {image}: {status}")
                with self.lock:
                    self.fetched += 1
        except BaseException as e:  # reported by stop()
            self.failure = e
        finally:
            if client:
                client.close()


class Timed(threading.Thread):
    """A user's step taken every `pace` seconds (EDIT_PACE unless a subclass says) until `done`;
    keeps each step's seconds and the step under way's begin, so that a step that never ends
    counts too."""
    pace = EDIT_PACE

    def __init__(self):
        super().__init__(daemon=True)
        self.times = []
        self.begun = None
        self.failure = None
        self.done = threading.Event()

    def step(self):
        raise NotImplementedError

    def longest(self):
        begun = self.begun
        return max(self.times + [time.monotonic() - begun if begun else 0.0])

    def average(self):
        return sum(self.times) / len(self.times) if self.times else 0.0

    def stop(self):
        self.done.set()
        self.join(JOIN_SECONDS)

    def run(self):
        try:
            while not self.done.is_set():
                self.begun = time.monotonic()
                self.step()
                self.times.append(time.monotonic() - self.begun)
                self.begun = None
                self.done.wait(self.pace)
        except BaseException as e:  # reported by the test's thread
            self.failure = e
        finally:
            self.end()

    def end(self):
        pass


class Editor(Timed):
    """A user who edits the caption of photo `image` on a connection of its own."""

    def __init__(self, port, image):
        super().__init__()
        self.image = image
        self.client = Client(port)

    @property
    def edits(self):
        return len(self.times)

    def longest_edit(self):
        return self.longest()

    def step(self):
        self.client.call("editPhotoCaption", {"ImageId": self.image, "Caption": f"e{self.edits}"})

    def end(self):
        self.client.close()


class Newcomer(Timed):
    """A UI that connects anew and negotiates ("version"), each time on a new connection: from
    the connect until the reply."""

    def __init__(self, port):
        super().__init__()
        self.port = port

    def step(self):
        client = Client(self.port)
        try:
            client.call("version", {"protocolVersion": 1})
        finally:
            client.close()


def first_photo(client, root, album_name):
    """Imports one small photo into a new album `album_name`, so that the editor has a photo to
    caption: (the album, the photo's id)."""
    first = os.path.join(root, "first.jpg")
    with open(first, "wb") as f:
        f.write(tiny_jpeg("first"))
    album = client.call("newAlbum", {"Name": album_name, "Type": "fixed"})
    client.call("importPhotos", {"AlbumId": album, "SourcePaths": [first]})
    row = client.wait_photos(1)[0]
    return album, row["ImageId"] if isinstance(row, dict) else row
