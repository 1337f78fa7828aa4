"""Where the demo keeps its library and what its helpers know about it.

The shell gives every helper the same private control folder (TALLOWBROOK_CONTROL_ROOT). In it:

    library.json   the library in use: its identity as the setup helper reported it, with
                   "canonical_path" naming the folder (rewritten when the library moves)
    setup.json     present while a setup creates a library: the setup session, the process
                   that writes, the destination and the identity it is giving the library
    move.json      present while a move copies the library: the process that copies, the
                   source and the destination

A library folder holds library.json (its identity), library.db (an SQLite database of the items
it keeps) and, while the application uses it, a lock on library.lock. A copy that a move has not
finished holds .tallowbrook-move.json naming the library it copies.

A journal left behind names a writer that has gone: the start routes to recovery. Its writer is
recorded as process id and start time, so a later process with the same id is not taken for it.
"""

import contextlib
import fcntl
import hashlib
import json
import os
import secrets
import shutil
import sqlite3
import stat
import time

import library_wire

RECORD = "library.json"
SETUP_JOURNAL = "setup.json"
MOVE_JOURNAL = "move.json"
IDENTITY = "library.json"
DATABASE = "library.db"
LOCK = "library.lock"
MOVE_MARKER = ".tallowbrook-move.json"

# What a copy leaves out: the lock belongs to the folder it lies in, the marker to the copy.
NOT_COPIED = (LOCK, MOVE_MARKER)

SAMPLE_ITEMS = (
    ("Field notes, spring survey", "Surveys"),
    ("Maps of the lower valley", "Cartography"),
    ("Interview transcripts", "Oral history"),
    ("Seed catalogue, 1911", "Archive"),
    ("Weather diary", "Surveys"),
)


class Busy(Exception):
    """The library is in use by another process."""


def control_path(name):
    return os.path.join(os.environ["TALLOWBROOK_CONTROL_ROOT"], name)


def read_json(path):
    """The JSON object stored at `path`, or None when there is none or it cannot be read."""
    try:
        with open(path, "rb") as stream:
            value = json.loads(stream.read().decode("utf-8"))
    except (OSError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def write_json(path, value):
    """Replaces the file at `path` in one step, so a reader sees the old or the new whole."""
    partial = path + ".partial"
    with open(partial, "w", encoding="ascii") as stream:
        stream.write(library_wire.canonical(value) + "\n")
        stream.flush()
        os.fsync(stream.fileno())
    os.replace(partial, path)


def remove(path):
    with contextlib.suppress(FileNotFoundError):
        os.remove(path)


def new_identifier():
    return secrets.token_hex(16)


# --- Writers -------------------------------------------------------------------------------------


def process_start(pid):
    """The start time of process `pid` in clock ticks since boot, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stream:
            fields = stream.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return int(fields[19])


def this_writer():
    return {"pid": os.getpid(), "start": process_start(os.getpid())}


def writer_gone(journal):
    """Whether the process that wrote `journal` has ended (a journal without one counts as gone)."""
    pid, start = journal.get("pid"), journal.get("start")
    if not isinstance(pid, int) or not isinstance(start, int) or pid <= 0:
        return True
    return process_start(pid) != start


# --- Libraries -----------------------------------------------------------------------------------


def create_library(destination, identity):
    """Creates the library folder with its identity and a database of sample items."""
    os.mkdir(destination, 0o755)
    database = sqlite3.connect(os.path.join(destination, DATABASE))
    try:
        with database:
            database.execute("CREATE TABLE items (title TEXT NOT NULL, collection TEXT NOT NULL,"
                             " added INTEGER NOT NULL)")
            now = int(time.time())
            database.executemany(
                "INSERT INTO items VALUES (?, ?, ?)",
                [(title, collection, now - index * 86400)
                 for index, (title, collection) in enumerate(SAMPLE_ITEMS)])
    finally:
        database.close()
    # The identity last: a folder without it is no finished library.
    write_json(os.path.join(destination, IDENTITY), identity)


def identity_of(folder):
    """The identity of the finished library in `folder`, or None."""
    identity = read_json(os.path.join(folder, IDENTITY))
    if identity is None or not os.path.isfile(os.path.join(folder, DATABASE)):
        return None
    if os.path.lexists(os.path.join(folder, MOVE_MARKER)):
        return None
    return identity


def recorded_library():
    return read_json(control_path(RECORD))


def record_library(identity, folder):
    record = dict(identity)
    record["canonical_path"] = folder
    write_json(control_path(RECORD), record)


def same_library(identity, record):
    return (identity is not None and record is not None
            and identity.get("library_id") == record.get("library_id")
            and identity.get("incarnation_id") == record.get("incarnation_id"))


def hold_lock(folder, shared=False):
    """Takes the library's lock, held until the descriptor returned is closed or the process
    ends; raises Busy when another process holds it."""
    descriptor = os.open(os.path.join(folder, LOCK), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(descriptor, (fcntl.LOCK_SH if shared else fcntl.LOCK_EX) | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(descriptor)
        raise Busy() from None
    return descriptor


def items(folder):
    """The library's items, newest first, as (title, collection, added) tuples."""
    uri = "file:%s?mode=ro" % os.path.join(folder, DATABASE)
    database = sqlite3.connect(uri, uri=True)
    try:
        return database.execute(
            "SELECT title, collection, added FROM items ORDER BY added DESC").fetchall()
    finally:
        database.close()


# --- Copies --------------------------------------------------------------------------------------


def library_files(root):
    """The regular files a copy carries, as sorted (path relative to `root`, status) pairs."""
    found = []
    for directory, directories, files in os.walk(root):
        directories.sort()
        for name in files:
            path = os.path.join(directory, name)
            status = os.lstat(path)
            relative = os.path.relpath(path, root)
            if stat.S_ISREG(status.st_mode) and relative not in NOT_COPIED:
                found.append((relative, status))
    found.sort()
    return found


def fingerprint(root):
    """Changes whenever a file of the library is added, removed, resized or rewritten."""
    digest = hashlib.sha256()
    for relative, status in library_files(root):
        digest.update(("%s\0%d\0%d\n" % (relative, status.st_size, status.st_mtime_ns)).encode())
    return digest.hexdigest()


def same_bytes(first, second):
    with open(first, "rb") as a, open(second, "rb") as b:
        while True:
            left = a.read(65536)
            if left != b.read(65536):
                return False
            if not left:
                return True


def copy_marker(destination):
    return read_json(os.path.join(destination, MOVE_MARKER))


def start_copy(source, destination):
    """Makes `destination` an unfinished copy of `source` (kept as it is when it is one already)."""
    os.makedirs(destination, exist_ok=True)
    if copy_marker(destination) is None:
        write_json(os.path.join(destination, MOVE_MARKER),
                   {"source": source, "fingerprint": fingerprint(source)})


def copy_files(source, destination, progress=lambda percent: None):
    """Copies what the unfinished copy lacks, reporting the percentage of the bytes done."""
    files = library_files(source)
    total = sum(status.st_size for _, status in files)
    done = 0
    for relative, status in files:
        progress(done * 100 // total if total else 0)
        target = os.path.join(destination, relative)
        try:
            present = os.lstat(target).st_size == status.st_size
        except FileNotFoundError:
            present = False
        if not present:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.join(source, relative), target)
        done += status.st_size
    progress(100)


def copy_matches(source, destination):
    """Whether the copy holds exactly the library's files, byte for byte."""
    wanted = [relative for relative, _ in library_files(source)]
    copied = [relative for relative, _ in library_files(destination)]
    return copied == wanted and all(
        same_bytes(os.path.join(source, relative), os.path.join(destination, relative))
        for relative in copied)


def finish_copy(destination):
    os.remove(os.path.join(destination, MOVE_MARKER))


def is_copy_of(destination, source):
    """Whether `destination` is an unfinished or finished copy of the library at `source`."""
    marker = copy_marker(destination)
    if marker is not None:
        return marker.get("source") == source
    return same_library(read_json(os.path.join(destination, IDENTITY)),
                        read_json(os.path.join(source, IDENTITY)))


# --- Ending --------------------------------------------------------------------------------------

FAULT_STATUS = 70


def run_helper(main):
    """Runs a helper's `main`; any fault of its own ends it with status 70 and nothing on standard
    error, which the shell would count against the run."""
    try:
        main()
    except BaseException:
        os._exit(FAULT_STATUS)
    os._exit(0)
