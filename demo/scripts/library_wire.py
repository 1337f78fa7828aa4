"""The helpers' side of the shell's JSON-line protocols: canonical lines out, whole lines in.

Every line the shell accepts is canonical: the object's keys in ascending code-point order, no
whitespace, strings with only '"' and '\\' escaped, printable ASCII as itself and every other
UTF-16 unit as a lowercase \\uXXXX escape, then one line feed. A helper writes only to standard
output, one whole line per write.
"""

import os


def quoted(text):
    """The string in quoted form: printable ASCII as itself, every other UTF-16 unit as \\uXXXX."""
    parts = ['"']
    units = text.encode("utf-16-be", "surrogatepass")
    for index in range(0, len(units), 2):
        unit = (units[index] << 8) | units[index + 1]
        if unit == 0x22:
            parts.append('\\"')
        elif unit == 0x5C:
            parts.append("\\\\")
        elif 0x20 <= unit <= 0x7E:
            parts.append(chr(unit))
        else:
            parts.append("\\u%04x" % unit)
    parts.append('"')
    return "".join(parts)


def canonical(value):
    """One value as canonical text: keys sorted by code point, no whitespace, no short escapes."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return quoted(value)
    if isinstance(value, dict):
        members = (quoted(key) + ":" + canonical(value[key]) for key in sorted(value))
        return "{" + ",".join(members) + "}"
    raise TypeError("no canonical form for %r" % (value,))


def write_text(text):
    """Writes ASCII text to standard output in full, bypassing Python's buffers."""
    data = text.encode("ascii")
    while data:
        data = data[os.write(1, data):]


def write_line(record):
    write_text(canonical(record) + "\n")


def read_lines():
    """Yields each line of standard input without its line feed, until the input ends."""
    pending = b""
    while True:
        chunk = os.read(0, 4096)
        if not chunk:
            return
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            yield line


def drain():
    for _ in read_lines():
        pass
