"""A stack as the call tree takes it: a tuple of frames, innermost first, each frame a
(function, where) pair of texts: where is "file@line", "module+0xoffset" or "".

Stacks come from two places that show them alike:
  - a deadlock finding's "stack" item, written by the interception library in the rank
    (trovik/stack_text.h has its encoding: frames separated by "|", function and where
    by ",", %XX escapes): `from_finding`;
  - the stacks that take_stacks reads with lldb, frame by frame: `program_frames`
    turns lldb's frames into the same form, by the same rules as the library:

The rules. A stack starts at the program's call into MPI: the outermost frame that is
MPI's (a frame of the interception library, an MPI entry point MPI_X or PMPI_X, or any
frame of an MPI library's module, libmpi*) stands for the call, by its function's name
alone (a helper of the library's that its entry point handed on to, by the call it
serves), and the frames inside it are left out: they change from one moment to the next
and would split the ranks of one call into many groups. A stack ends at `main`, or where
the C runtime begins when main has no name; what the C runtime does before it is the
same in every rank. The interception library's own
thread is no thread of the program and is left out.
"""

import re

LIBRARY = "libtrovik.so"
GAP = re.compile(r"\.\.\.(\d+)$")  # "...N": N frames left out of a long stack
_ESCAPE = re.compile(r"%([0-9A-Fa-f]{2})")


def unescape(text):
    """%XX escapes back to bytes, read as UTF-8 (a byte that is not becomes U+FFFD)."""
    if "%" not in text:
        return text
    raw = bytearray()
    at = 0
    for match in _ESCAPE.finditer(text):
        raw += text[at:match.start()].encode()
        raw.append(int(match.group(1), 16))
        at = match.end()
    raw += text[at:].encode()
    return raw.decode("utf-8", "replace")


def from_finding(text):
    """The frames of a finding's "stack" value; () for none."""
    if not isinstance(text, str) or not text:
        return ()
    frames = []
    for piece in text.split("|"):
        function, _, where = piece.partition(",")
        frames.append((unescape(function) or "??", unescape(where)))
    return tuple(frames)


def is_mpi_frame(function, module):
    function = function or ""
    module = module or ""
    entry = (function.startswith("MPI_") or function.startswith("PMPI_")) and len(function) > 4
    return entry or module == LIBRARY or module.startswith("libmpi") or module.startswith("libpmpi")


def where(file, line, module, offset):
    if file and line:
        return "%s@%d" % (file, line)
    if module:
        return "%s+0x%x" % (module, offset or 0)
    return ""


RUNTIME = ("__libc_start_call_main", "__libc_start_main", "__libc_start_main_impl", "_start")
ENTRY = re.compile(r"^p?mpi_", re.IGNORECASE)
CALL_IN = re.compile(r"(?<![A-Za-z])(P?MPI_[A-Z][A-Za-z0-9_]*)")


def program_frames(raw):
    """The frames of one thread as a stack, or None for the interception library's own
    thread. `raw`: innermost first, each a dict with function, file, line, module and
    offset (the frame's address in its module's file)."""
    own = [f for f in raw if f.get("module") == LIBRARY]
    if own and "writer_main" in (own[-1].get("function") or ""):  # the library's thread, from its start
        return None
    first = 0
    last = len(raw)
    for index, frame in enumerate(raw):
        if index > 0 and (frame.get("function") or "").partition("@")[0] in RUNTIME:
            last = index  # main without a name: the stack ends where the C runtime begins
            break
        if is_mpi_frame(frame.get("function"), frame.get("module")):
            first = index
        if frame.get("function") == "main":
            last = index + 1
            break
    stack = []
    for index in range(first, last):
        frame = raw[index]
        function = frame.get("function") or "??"
        if index == first and is_mpi_frame(frame.get("function"), frame.get("module")):
            # A helper of the library's that its entry point handed on to: the call it serves.
            named = CALL_IN.search(function) if frame.get("module") == LIBRARY and not ENTRY.match(function) else None
            stack.append((named.group(1) if named else function, ""))
        else:
            stack.append((function, where(frame.get("file"), frame.get("line"), frame.get("module"),
                                          frame.get("offset"))))
    return tuple(stack)


def frame_text(frame):
    """A frame for a person: "function  file:line" (or "module+0xoffset")."""
    function, place = frame
    gap = GAP.match(function)
    if gap and not place:
        return "... %s frames left out" % gap.group(1)
    if "@" in place and place.rpartition("@")[2].isdigit():
        file, _, line = place.rpartition("@")
        place = "%s:%s" % (file, line)
    return function + ("  " + place if place else "")
