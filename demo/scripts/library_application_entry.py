"""The application server of the demo: shows the library in use as a dashboard on 127.0.0.1.

The shell starts it with TALLOWBROOK_PORT and TALLOWBROOK_LAUNCH_ID in its environment and takes
it as ready only on its one line: once it listens and holds the library, it writes the readiness
line of this launch and closes its standard output; when it cannot (the port is taken, another
process has the library open, there is no library), it writes the refusal line and exits 78.
From its first statement on, a SIGINT ends it with status 0, whatever it is doing: starting,
checking the library or serving. Nothing else is ever written on standard output.
"""

# First of all, before any other import: the shell's one SIGINT is its orderly stop, and from here
# on it ends the server with status 0 at once, whatever the server is doing (importing, checking
# or locking the library, binding, serving). Only the interpreter's own start comes before this;
# an interrupt that comes while the handler is being set ends the server with status 0 too.
try:
    import os
    import signal

    signal.signal(signal.SIGINT, lambda number, frame: os._exit(0))
except KeyboardInterrupt:
    raise SystemExit(0) from None

import html
import http.server
import time

import library_store
import library_wire

REFUSAL_STATUS = 78

PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{title}</title>
<style>
  body {{ margin: 0; font: 14px/1.45 sans-serif; color: #1d2430; background: #f4f6f9; }}
  header {{ padding: 14px 28px; background: #23395d; color: #fff; }}
  header h1 {{ margin: 0; font-size: 20px; font-weight: 600; }}
  header p {{ margin: 2px 0 0; color: #cfe0ff; font-size: 12px; }}
  main {{ display: grid; grid-template-columns: repeat(3, 1fr); gap: 18px; padding: 24px 28px; }}
  section {{ background: #fff; border-radius: 8px; padding: 16px 18px;
             box-shadow: 0 1px 3px rgba(20, 30, 50, 0.12); }}
  section.wide {{ grid-column: span 3; }}
  h2 {{ margin: 0 0 10px; font-size: 15px; color: #4a5568; font-weight: 600; }}
  .figure {{ font-size: 30px; font-weight: 600; }}
  table {{ width: 100%; border-collapse: collapse; }}
  td, th {{ text-align: left; padding: 7px 6px; border-bottom: 1px solid #e6e9ef; }}
  th {{ color: #6b7585; font-weight: 600; font-size: 12px; text-transform: uppercase; }}
</style>
</head>
<body>
<header>
  <h1>{title}</h1>
  <p id="location">{location}</p>
</header>
<main>
  <section><h2>Items in the library</h2><div class="figure" id="items">{count}</div></section>
  <section><h2>Collections</h2><div class="figure">{collections}</div></section>
  <section><h2>Server started</h2><div class="figure">{started}</div></section>
  <section class="wide">
    <h2>Recent items</h2>
    <table>
      <tr><th>Item</th><th>Collection</th><th>Added</th></tr>
{rows}
    </table>
  </section>
</main>
<script>
  window.__tallowbrookApplicationReady = true;
</script>
</body>
</html>
"""


def readiness_line(launch_id, port):
    return '{"format":"tallowbrook-listening-v1","launch_id":"%s","port":%d}\n' % (launch_id, port)


def close_output():
    """Releases the pipe on descriptor 1; /dev/null takes its place so no later file does."""
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)


def dashboard(folder):
    entries = library_store.items(folder)
    rows = "\n".join(
        "      <tr><td>%s</td><td>%s</td><td>%s</td></tr>" % (
            html.escape(title), html.escape(collection),
            time.strftime("%d %b %Y", time.localtime(added)))
        for title, collection, added in entries)
    return PAGE.format(title=html.escape(os.path.basename(folder)),
                       location=html.escape(folder), count=len(entries),
                       collections=len({collection for _, collection, _ in entries}),
                       started=time.strftime("%H:%M:%S"), rows=rows)


class Dashboard(http.server.BaseHTTPRequestHandler):
    folder = ""

    def do_GET(self):
        if self.path.split("?", 1)[0] != "/":
            self.send_error(404)
            return
        body = dashboard(self.folder).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A page torn down while it was answered: nothing to report, and no standard error.
        pass


def refuse(launch_id):
    library_wire.write_text("TB-REFUSED-1:%s\n" % launch_id)
    close_output()
    os._exit(REFUSAL_STATUS)


def main():
    launch_id = os.environ["TALLOWBROOK_LAUNCH_ID"]
    port = int(os.environ["TALLOWBROOK_PORT"])
    record = library_store.recorded_library()
    folder = record.get("canonical_path") if record else None
    if (not isinstance(folder, str)
            or not library_store.same_library(library_store.identity_of(folder), record)):
        refuse(launch_id)
    try:
        # Held while the server runs: a second window or a move sees the library busy.
        library_store.hold_lock(folder)
        server = Server(("127.0.0.1", port), Dashboard)
    except (library_store.Busy, OSError):
        refuse(launch_id)
    Dashboard.folder = folder
    library_wire.write_text(readiness_line(launch_id, port))
    close_output()
    server.serve_forever()


try:
    main()
except BaseException:
    os._exit(library_store.FAULT_STATUS)
