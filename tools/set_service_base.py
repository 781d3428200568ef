#!/usr/bin/env python3
"""Points a built kadrovoz.exe at another photo service without building it again.

The window reads its service's address only from the build (-DKADROVOZ_API_BASE), where it stands
as one UTF-16 string of fixed length. This rewrites that string in place in a copy of the program
with an address of the same length: the port gets leading zeros, which libcurl reads as the same
number and drops again from the Host header, so the service's links name it as usual.
  set_service_base.py <program in> <program out> <new address, http://host:port> [old address]
The old address is the build's default unless given. Fails unless it stands exactly once.
"""
import re
import sys


def padded(new, length):
    match = re.fullmatch(r"(http://[^/:]+):(\d+)", new)
    if not match:
        sys.exit(f"'{new}' is not http://host:port")
    room = length - len(match.group(1)) - 1
    if room < len(match.group(2)):
        sys.exit(f"'{new}' is longer than the {length} characters the program holds")
    return f"{match.group(1)}:{match.group(2).zfill(room)}"


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    source, target, new = sys.argv[1:4]
    old = sys.argv[4] if len(sys.argv) == 5 else "http://api-fotki.yandex.ru"
    program = open(source, "rb").read()
    old_bytes = old.encode("utf-16-le")
    # the whole string, up to its terminating zero, so a longer one that begins alike is not taken
    places = [m.start() for m in re.finditer(re.escape(old_bytes), program)
              if program[m.start() + len(old_bytes):m.start() + len(old_bytes) + 2] == b"\0\0"]
    if len(places) != 1:
        sys.exit(f"{source} holds '{old}' {len(places)} times as a whole string, not once")
    replacement = padded(new, len(old)).encode("utf-16-le")
    start = places[0]
    with open(target, "wb") as out:
        out.write(program[:start] + replacement + program[start + len(old_bytes):])
    print(padded(new, len(old)))


if __name__ == "__main__":
    main()
