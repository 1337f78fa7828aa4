"""Move-recovery helper: settles a library move that was cut short, as the user chooses.

Started as `library_move_recovery_helper.py`. It writes "ready", reads the one request and
answers it, then reads until its input ends. The request must name the move the control folder's
journal records (its source and destination, byte for byte) and that move's copier must be gone;
otherwise it is answered "attention" ("busy" while the copier still runs) and nothing changes.

    confirm   finishes the copy at the destination, checks it byte for byte and takes it as the
              library in use; the original stays where it is
    rollback  removes the copy at the destination (only a copy of this library) and keeps the
              library at the source
Either answers "resolved" with the request's identifier and action.
"""

import json
import os
import re
import shutil

import library_store
import library_wire

IDENTIFIER = re.compile(r"[0-9a-f]{32}")


def reply(event, request=None, action=None, error=None):
    library_wire.write_line({"version": 1, "event": event, "request": request, "action": action,
                             "error": error})


def well_formed(request):
    return (isinstance(request, dict)
            and set(request) == {"version", "request", "action", "source", "destination"}
            and request["version"] == 1 and isinstance(request["request"], str)
            and IDENTIFIER.fullmatch(request["request"]) is not None
            and request["action"] in ("confirm", "rollback")
            and isinstance(request["source"], str) and isinstance(request["destination"], str))


def settle(action, source, destination):
    """Carries the action out; the error to answer, or None once it is done."""
    journal_path = library_store.control_path(library_store.MOVE_JOURNAL)
    journal = library_store.read_json(journal_path)
    if (journal is None or journal.get("source") != source
            or journal.get("destination") != destination):
        return "attention"
    if not library_store.writer_gone(journal):
        return "busy"
    record = library_store.recorded_library()
    if not library_store.same_library(library_store.identity_of(source), record):
        return "attention"
    if os.path.lexists(destination) and not library_store.is_copy_of(destination, source):
        return "attention"
    if action == "confirm":
        library_store.start_copy(source, destination)
        library_store.copy_files(source, destination)
        if not library_store.copy_matches(source, destination):
            return "attention"
        library_store.finish_copy(destination)
        library_store.record_library(record, destination)
    else:
        if os.path.lexists(destination):
            shutil.rmtree(destination)
        library_store.record_library(record, source)
    library_store.remove(journal_path)
    return None


def main():
    reply("ready")
    lines = library_wire.read_lines()
    line = next(lines, None)
    if line is not None:
        try:
            request = json.loads(line.decode("utf-8"))
        except ValueError:
            request = None
        if not well_formed(request):
            reply("attention", error="attention")
        else:
            identifier, action = request["request"], request["action"]
            error = settle(action, request["source"], request["destination"])
            if error is None:
                reply("resolved", identifier, action)
            else:
                reply("attention", identifier, action, error)
    for _ in lines:
        pass


library_store.run_helper(main)
