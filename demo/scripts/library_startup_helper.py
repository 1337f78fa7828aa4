"""Routing helper: tells the shell which way this start goes, in one line, and ends.

    move_recovery  a library move was interrupted (its journal is left and its copier gone)
    recovery       a library setup was interrupted
    busy           a setup or move is still running in another process, or another process
                   has the library open
    setup          no library has been created yet
    application    the recorded library is in place
    attention      a library is recorded but its folder is missing or holds another library
"""

import os

import library_store
import library_wire


def journal_route(journal_name, route):
    """`route` when the journal is left by a writer that has gone, "busy" while its writer still
    runs, None when there is no journal."""
    journal = library_store.read_json(library_store.control_path(journal_name))
    if journal is None:
        return None
    return route if library_store.writer_gone(journal) else "busy"


def route():
    interrupted = (journal_route(library_store.MOVE_JOURNAL, "move_recovery")
                   or journal_route(library_store.SETUP_JOURNAL, "recovery"))
    if interrupted is not None:
        return interrupted
    record = library_store.recorded_library()
    if record is None:
        return "setup"
    folder = record.get("canonical_path")
    if not isinstance(folder, str) or not os.path.isdir(folder):
        return "attention"
    if not library_store.same_library(library_store.identity_of(folder), record):
        return "attention"
    try:
        os.close(library_store.hold_lock(folder, shared=True))
    except library_store.Busy:
        return "busy"
    return "application"


def main():
    library_wire.write_line({"route": route(), "version": 1})
    library_wire.drain()


library_store.run_helper(main)
