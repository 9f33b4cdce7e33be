"""One worker of take.py: an lldb of its own that takes the stacks of ranks one after
the other, as it is told on its standard input, one JSON line per rank:

    {"rank": 5, "host": "10.1.0.12", "port": 10040}
      -> {"rank": 5, "threads": [[frame, ...], ...], "stopped": 0.08, "pid": 4711}
      or {"rank": 5, "error": "...", "refused": true}

Each frame is {"function", "file", "line", "module", "offset"} (offset: the frame's
address in its module's file), innermost first. It connects to the rank's debugger
server (gdb-remote), reads every thread's frames, and detaches, so that the rank runs
on; "stopped" is the time from the connect to the end of the detach, which holds the
time the rank was stopped. One lldb keeps the modules it has read: the program's and
its libraries' symbols are read once per worker, before the first rank, not once per
rank; {"preload": [path, ...]} reads those of more modules (what another worker found
in a rank), answered {"preloaded": true}. Each answer with stacks names the modules
the rank had ("modules").

The target is made with the program's path as this host sees it and the remote-linux
platform before the connect (README, "Attaching a debugger": without them lldb takes
the rank's pid for one of this host's processes).
"""

import importlib.machinery
import importlib.util
import json
import os
import socket
import subprocess
import sys
import time

PACKET_TIMEOUT = 5  # seconds lldb waits for each answer of a rank's server
CONNECT_TIMEOUT = 5.0


def load_lldb():
    """lldb's Python module. Debian's python3-lldb-14 installs it where Debian's
    python3 does not look (and its link to the library points nowhere without
    liblldb-14-dev): it is loaded from its place, with the library it wraps."""
    try:
        import lldb
        if hasattr(lldb, "SBDebugger"):
            return lldb
    except ImportError:
        pass
    sys.modules.pop("lldb", None)
    places = []
    try:
        places.append(subprocess.run(["lldb", "-P"], capture_output=True, text=True, timeout=10).stdout.strip())
    except (OSError, subprocess.SubprocessError):
        pass
    version = "python%d.%d" % sys.version_info[:2]
    places += ["/usr/lib/llvm-%d/lib/%s/dist-packages" % (major, version) for major in range(19, 13, -1)]
    for place in places:
        package = os.path.join(place, "lldb")
        if not os.path.isfile(os.path.join(package, "__init__.py")):
            continue
        library = os.path.realpath(os.path.join(package, "_lldb" + importlib.machinery.EXTENSION_SUFFIXES[0]))
        if not os.path.exists(library):
            llvm = os.path.dirname(os.path.dirname(os.path.dirname(place)))  # /usr/lib/llvm-N
            library = os.path.realpath(os.path.join(llvm, "lib", "liblldb.so.1"))
        if os.path.exists(library) and "_lldb" not in sys.modules:
            loader = importlib.machinery.ExtensionFileLoader("_lldb", library)
            module = importlib.util.module_from_spec(importlib.util.spec_from_loader("_lldb", loader))
            loader.exec_module(module)
            sys.modules["_lldb"] = module
        sys.path.insert(0, place)
        try:
            import lldb
            return lldb
        except ImportError:
            sys.path.remove(place)
            sys.modules.pop("lldb", None)
    raise ImportError("no lldb Python module found (Debian: python3-lldb-14)")


def frame_of(frame):
    line_entry = frame.GetLineEntry()
    line = line_entry.GetLine() if line_entry.IsValid() else 0
    module = frame.GetModule()
    address = frame.GetPCAddress()
    return {
        "function": frame.GetFunctionName() or "",
        "file": line_entry.GetFileSpec().GetFilename() or "" if line else "",
        "line": line,
        "module": module.GetFileSpec().GetFilename() or "" if module.IsValid() else "",
        "offset": address.GetFileAddress() if address.IsValid() else 0,
    }


class Worker:
    def __init__(self, program):
        self.lldb = load_lldb()
        self.debugger = self.lldb.SBDebugger.Create(False)
        self.debugger.SetAsync(False)
        self.debugger.HandleCommand("settings set plugin.process.gdb-remote.packet-timeout %d" % PACKET_TIMEOUT)
        self.debugger.SetCurrentPlatform("remote-linux")
        self.program = program
        # The program and the libraries it names, read before any rank waits for them: a
        # target kept for the worker's life holds them in lldb's module cache, which the
        # ranks' targets then share. What MPI loads itself (its plug-ins) the first rank reads.
        error = self.lldb.SBError()
        self.warm = self.debugger.CreateTarget(program, None, "remote-linux", True, error)
        self.read_symbols(self.warm.module_iter() if self.warm.IsValid() else ())

    @staticmethod
    def read_symbols(modules):
        for module in modules:
            module.GetNumSymbols()
            for index in range(module.GetNumCompileUnits()):
                module.GetCompileUnitAtIndex(index).GetNumLineEntries()

    def preload(self, paths):
        """The modules another worker found in a rank (MPI's plug-ins, which the program
        does not name), read before this worker's first rank."""
        if self.warm.IsValid():
            self.read_symbols(module for module in (self.warm.AddModule(path, None, None) for path in paths)
                              if module.IsValid())

    def take(self, rank, host, port):
        lldb = self.lldb
        error = lldb.SBError()
        target = self.debugger.CreateTarget(self.program, None, "remote-linux", False, error)
        if not target.IsValid():
            return {"rank": rank, "error": "lldb cannot make a target of %s: %s" % (self.program, error.GetCString())}
        try:
            started = time.monotonic()
            # The connection is made here and handed to lldb: lldb's own connect tries a
            # refused one again for five seconds.
            try:
                connection = socket.create_connection((host, port), timeout=CONNECT_TIMEOUT)
            except ConnectionRefusedError:
                return {"rank": rank, "error": "the connection was refused", "refused": True}
            except OSError as failure:
                return {"rank": rank, "error": "cannot connect: %s" % failure}
            connection.settimeout(None)
            process = target.ConnectRemote(self.debugger.GetListener(), "fd://%d" % connection.detach(),
                                           "gdb-remote", error)
            if not process.IsValid() or error.Fail():
                text = error.GetCString() or "no process"
                return {"rank": rank, "error": "its server did not serve a debugger: %s" % text, "refused": True}
            pid = process.GetProcessID()
            threads = []
            for thread in process:
                threads.append([frame_of(thread.GetFrameAtIndex(i)) for i in range(thread.GetNumFrames())])
            modules = [module.GetFileSpec().fullpath for module in target.module_iter()]
            detached = process.Detach()
            stopped = time.monotonic() - started
            answer = {"rank": rank, "pid": pid, "threads": threads, "stopped": round(stopped, 4),
                      "modules": [path for path in modules if path]}
            if detached.Fail():
                answer["error"] = "the stacks were read, but the detach failed: %s" % detached.GetCString()
            return answer
        finally:
            self.debugger.DeleteTarget(target)


def main():
    worker = Worker(sys.argv[1])
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        job = json.loads(line)
        if "preload" in job:
            worker.preload(job["preload"])
            print(json.dumps({"preloaded": True}), flush=True)
            continue
        try:
            answer = worker.take(job["rank"], job["host"], job["port"])
        except Exception as error:  # anything lldb raises is this rank's failure, not the worker's end
            answer = {"rank": job["rank"], "error": "%s: %s" % (type(error).__name__, error)}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
