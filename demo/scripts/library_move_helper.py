"""Library move helper: copies the library in use into a new folder, checks the copy and opens
the library there.

Started as `library_move_helper.py`. It opens with "ready" and answers the shell's requests:

    choose   plans the move of the library in use to parent + "/" + name: "preview" with a new
             plan, the library's size and file count. "attention" "busy" while another process
             has the library open; "attention" when there is no library in use, the parent is no
             writable folder in canonical form, the destination lies inside the library, or the
             destination exists and is no unfinished copy of this library. An unfinished copy is
             resumed, if the library has not changed since it began.
    copy     copies what is missing ("copying" whenever the percentage of bytes done rises),
             compares the copy byte for byte ("verifying"), takes the copy as the library in use
             ("opening") and answers "completed"; a copy that differs is "attention" "unproven"
    cancel   "cancelled", nothing changed
    discard  removes the unfinished copy, "cancelled"

While it copies, the control folder holds the move's journal, so a move cut short is settled on
the next start. The original library is only ever read and stays where it is.
"""

import json
import os
import shutil

import library_store
import library_wire


class Move:
    def __init__(self):
        self.request = None
        self.plan = None
        self.source = None
        self.destination = None
        self.decided = False
        self.percent = -1

    def reply(self, event, **fields):
        record = {"version": 1, "event": event, "request": self.request, "plan": self.plan,
                  "source": None, "destination": None, "bytes": None, "files": None,
                  "resume": None, "can_copy": None, "percent": None, "error": None}
        record.update(fields)
        library_wire.write_line(record)

    def attention(self, error=None):
        self.reply("attention", error=error or ("unproven" if self.decided else "attention"))

    def answer(self, line):
        """Answers one request; true once the answer ends the dialogue."""
        try:
            request = json.loads(line.decode("utf-8"))
        except ValueError:
            request = None
        if not isinstance(request, dict) or request.get("version") != 1:
            self.attention()
            return True
        action = request.get("action")
        if self.request is None:
            self.request = request.get("request")
            if action != "choose":
                self.attention()
                return True
            return self.choose(request.get("parent"), request.get("name"))
        if request.get("request") != self.request or request.get("plan") != self.plan:
            self.attention()
            return True
        self.decided = True
        if action == "cancel":
            self.reply("cancelled")
        elif action == "discard" and library_store.copy_marker(self.destination) is not None:
            shutil.rmtree(self.destination)
            self.reply("cancelled")
        elif action == "copy":
            self.copy()
        else:
            self.attention()
        return True

    def choose(self, parent, name):
        record = library_store.recorded_library()
        source = record.get("canonical_path") if record else None
        if (not isinstance(source, str) or not isinstance(parent, str)
                or not isinstance(name, str) or name in ("", ".", "..") or "/" in name
                or not library_store.same_library(library_store.identity_of(source), record)):
            self.attention()
            return True
        try:
            # Held until the helper ends: nothing opens the library while it is copied.
            library_store.hold_lock(source)
        except library_store.Busy:
            self.attention("busy")
            return True
        self.source = source
        self.destination = parent + "/" + name
        if ((self.destination + "/").startswith(source + "/") or not os.path.isdir(parent)
                or os.path.realpath(parent) != parent
                or not os.access(parent, os.W_OK | os.X_OK)):
            self.attention()
            return True
        resume = os.path.lexists(self.destination)
        marker = library_store.copy_marker(self.destination) if resume else None
        if resume and (marker is None or marker.get("source") != source):
            self.attention()
            return True
        files = library_store.library_files(source)
        self.plan = library_store.new_identifier()
        self.reply("preview", source=source, destination=self.destination,
                   bytes=sum(status.st_size for _, status in files), files=len(files),
                   resume=resume,
                   can_copy=not resume
                   or marker.get("fingerprint") == library_store.fingerprint(source))
        return False

    def progress(self, percent):
        if percent > self.percent:
            self.percent = percent
            self.reply("copying", percent=percent)

    def copy(self):
        journal_path = library_store.control_path(library_store.MOVE_JOURNAL)
        library_store.write_json(journal_path, dict(library_store.this_writer(),
                                                    source=self.source,
                                                    destination=self.destination))
        library_store.start_copy(self.source, self.destination)
        library_store.copy_files(self.source, self.destination, self.progress)
        self.reply("verifying")
        if not library_store.copy_matches(self.source, self.destination):
            # The journal stays: the next start settles the move.
            self.attention("unproven")
            return
        library_store.finish_copy(self.destination)
        self.reply("opening")
        library_store.record_library(library_store.recorded_library(), self.destination)
        library_store.remove(journal_path)
        self.reply("completed")


def main():
    move = Move()
    move.reply("ready")
    for line in library_wire.read_lines():
        if move.answer(line):
            break
    library_wire.drain()


library_store.run_helper(main)
