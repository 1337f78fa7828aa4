"""Setup helper: previews a new library folder, creates it on confirmation, reports its identity.

Started as `library_setup_helper.py --defaults-sha256 <digest>`. It opens with request 0 in state
"choosing" and a new session, then answers each request in turn until its input ends:

    choose       "preview" of parent + "/" + name, or "choosing" with "drive_missing" (no such
                 parent) or "location" (the parent is no writable folder in canonical form, the
                 name is no plain folder name, or the destination exists)
    confirm      creates the previewed library (journal first, so an interruption is found on
                 the next start), records it as the library in use and answers "created"
    acknowledge  "complete"
    cancel       "cancelled" (nothing was created)
A choose or confirm in request 64, the last of a session, is answered "cancelled" with
"session_limit". Anything out of turn is answered "needs_attention".
"""

import json
import os
import secrets
import sys

import library_store
import library_wire

LAST_REQUEST = 64


class Setup:
    def __init__(self, digest):
        self.digest = digest
        self.session = library_store.new_identifier()
        self.last_request = 0
        self.previews = {}
        self.last_preview = None
        self.creation_began = False

    def reply(self, request, state, error=None, preview=None, result=None):
        library_wire.write_line({
            "version": 1, "session": self.session, "request": request, "state": state,
            "error": error, "preview": preview, "result": result,
        })

    def attention(self, request):
        self.reply(request, "needs_attention",
                   error="creation_unproven" if self.creation_began else "setup_unproven")

    def answer(self, line):
        try:
            request = json.loads(line.decode("utf-8"))
        except ValueError:
            request = None
        number = request.get("request") if isinstance(request, dict) else None
        if (not isinstance(number, int) or request.get("version") != 1
                or request.get("session") != self.session or number != self.last_request + 1
                or number > LAST_REQUEST):
            self.attention(self.last_request)
            return
        self.last_request = number
        operation = request.get("operation")
        if operation in ("choose", "confirm") and number == LAST_REQUEST:
            self.reply(number, "cancelled", error="session_limit")
        elif operation == "choose":
            self.choose(number, request.get("parent"), request.get("name"))
        elif operation == "confirm":
            self.confirm(number, request.get("preview"))
        elif operation == "acknowledge" and self.creation_began:
            self.reply(number, "complete")
        elif operation == "cancel" and not self.creation_began:
            self.reply(number, "cancelled")
        else:
            self.attention(number)

    def choose(self, number, parent, name):
        if not isinstance(parent, str) or not isinstance(name, str):
            self.attention(number)
            return
        if not os.path.exists(parent):
            self.reply(number, "choosing", error="drive_missing")
            return
        destination = "/" + name if parent == "/" else parent + "/" + name
        if (not os.path.isdir(parent) or os.path.realpath(parent) != parent
                or not os.access(parent, os.W_OK | os.X_OK)
                or name in ("", ".", "..") or "/" in name or os.path.lexists(destination)):
            self.reply(number, "choosing", error="location")
            return
        preview = {"request": number, "destination": destination,
                   "volume_uuid": "volume-%x" % os.stat(parent).st_dev}
        self.previews[number] = preview
        self.last_preview = number
        self.reply(number, "preview", preview=preview)

    def confirm(self, number, preview_number):
        if preview_number is None or preview_number != self.last_preview:
            self.attention(number)
            return
        preview = self.previews[preview_number]
        destination = preview["destination"]
        identity = {
            "created": True,
            "canonical_path": destination,
            "library_id": "library-" + secrets.token_hex(16),
            "incarnation_id": "incarnation-" + secrets.token_hex(16),
            "volume_uuid": preview["volume_uuid"],
            "defaults_sha256": self.digest,
        }
        journal = dict(library_store.this_writer(), session=self.session, identity=identity)
        library_store.write_json(library_store.control_path(library_store.SETUP_JOURNAL), journal)
        self.creation_began = True
        try:
            library_store.create_library(destination, identity)
        except OSError:
            # The journal stays: the next start offers to recover what was left.
            self.attention(number)
            return
        library_store.record_library(identity, destination)
        library_store.remove(library_store.control_path(library_store.SETUP_JOURNAL))
        self.reply(number, "created", result=identity)


def digest_argument():
    arguments = sys.argv[1:]
    if len(arguments) != 2 or arguments[0] != "--defaults-sha256":
        raise ValueError("expected --defaults-sha256 <digest>")
    return arguments[1]


def main():
    setup = Setup(digest_argument())
    setup.reply(0, "choosing")
    for line in library_wire.read_lines():
        setup.answer(line)


library_store.run_helper(main)
