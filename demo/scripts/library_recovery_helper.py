"""Recovery helper: settles a library setup that was interrupted, as the user chooses.

Started as `library_recovery_helper.py --defaults-sha256 <digest>`, when the control folder holds
the journal of a setup whose process has gone. It opens with "ready" on a new channel, or with
"attention" "busy" while that setup still runs, and answers each request in turn. Before every
answer it proves the setup's writer gone itself ("writer_absent", checks numbered 1, 2, ...);
a writer that still runs is answered "attention" "busy".

    inspect, no candidate  the setup finished its library: "needs_location" (the user shows
                           where it is); it did not: the offer "restart_setup"
    inspect, a candidate   the folder holds the library that setup created: the offer
                           "accept_created" for it; any other folder: "needs_location"
    confirm                carries the offer out and answers "resolved": "restart_setup"
                           forgets the interrupted setup (what it left stays in place);
                           "accept_created" takes the library as the one in use
Anything out of turn, or an offer that was never made, is answered "attention".
"""

import json
import os
import sys

import library_store
import library_wire


class Recovery:
    def __init__(self, journal):
        self.journal = journal
        self.session = journal["session"]
        self.identity = journal["identity"]
        self.channel = library_store.new_identifier()
        self.last_request = 0
        self.last_check = 0
        self.offers = {}

    def reply(self, request, event, data=None):
        library_wire.write_line({"version": 1, "channel": self.channel, "request": request,
                                 "event": event, "data": data})

    def attention(self, request, error="attention"):
        self.reply(request, "attention", {"error": error})

    def writer_absent(self, request):
        """Proves the setup's writer gone and says so; false (answered "busy") while it runs."""
        if not library_store.writer_gone(self.journal):
            self.attention(request, "busy")
            return False
        self.last_check += 1
        self.reply(request, "writer_absent", {"session": self.session, "check": self.last_check})
        return True

    def created_in(self, folder):
        identity = library_store.identity_of(folder)
        return library_store.same_library(identity, self.identity)

    def offer(self, request, action, destination=None):
        self.offers[request] = (action, destination)
        self.reply(request, "offer", {"action": action, "destination": destination})

    def inspect(self, number, candidate):
        if not self.writer_absent(number):
            return
        if candidate is None:
            if self.created_in(self.identity["canonical_path"]):
                self.reply(number, "needs_location")
            else:
                self.offer(number, "restart_setup")
        elif os.path.realpath(candidate) == candidate and self.created_in(candidate):
            self.offer(number, "accept_created", candidate)
        else:
            self.reply(number, "needs_location")

    def confirm(self, number, offer):
        if offer not in self.offers:
            self.attention(number)
            return
        if not self.writer_absent(number):
            return
        action, destination = self.offers[offer]
        if action == "accept_created":
            if not self.created_in(destination):
                self.attention(number)
                return
            library_store.record_library(self.identity, destination)
        library_store.remove(library_store.control_path(library_store.SETUP_JOURNAL))
        self.reply(number, "resolved", {"action": action})

    def serve(self):
        for line in library_wire.read_lines():
            try:
                request = json.loads(line.decode("utf-8"))
            except ValueError:
                request = None
            number = request.get("request") if isinstance(request, dict) else None
            if (not isinstance(number, int) or request.get("version") != 1
                    or request.get("channel") != self.channel
                    or number != self.last_request + 1):
                self.attention(self.last_request)
                continue
            self.last_request = number
            operation = request.get("operation")
            candidate = request.get("candidate")
            if operation == "inspect" and (candidate is None or isinstance(candidate, str)):
                self.inspect(number, candidate)
            elif operation == "confirm":
                self.confirm(number, request.get("offer"))
            else:
                self.attention(number)


def main():
    arguments = sys.argv[1:]
    if len(arguments) != 2 or arguments[0] != "--defaults-sha256":
        raise ValueError("expected --defaults-sha256 <digest>")
    journal = library_store.read_json(library_store.control_path(library_store.SETUP_JOURNAL))
    if journal is None:
        # Nothing to recover: another window settled it already.
        recovery = Recovery({"session": "", "identity": {}})
        recovery.attention(0, "attention")
    elif not library_store.writer_gone(journal):
        recovery = Recovery(journal)
        recovery.attention(0, "busy")
    else:
        recovery = Recovery(journal)
        recovery.reply(0, "ready")
        recovery.serve()
        return
    library_wire.drain()


library_store.run_helper(main)
