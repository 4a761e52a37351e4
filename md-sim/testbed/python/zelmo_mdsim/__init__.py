# SPDX-License-Identifier: GPL-2.0-or-later
"""Simulated md machines for tests: made from a scenario, driven (fail,
restore, remove, finish, inject), run in and read, over the test bed's C
library. A program run in a machine sees its md driver, /dev, /sys and /proc.

    with zelmo_mdsim.Machine(scenario_text) as m:
        m.fail("md0", "sda1")
        done = m.run(["mdadm", "--detail", "/dev/md0"])
"""

import ctypes
import json
import os
import selectors
import signal
import subprocess
import time

__all__ = ["Machine", "MdsimError", "Scenario", "NAMESPACES", "REQUIRE_NAMESPACES", "PRELOAD_ONLY", "version"]

# How run() keeps the program on the machine: the machine's namespaces (or
# the preload alone where none can be made), those or nothing, the preload alone.
NAMESPACES, REQUIRE_NAMESPACES, PRELOAD_ONLY = 0, 1, 2

_FAILED, _BAD_ARGUMENT, _BAD_SCENARIO = 1, 2, 3


class MdsimError(Exception):
    """A call the machine refused: message is what mdsim would say, status
    1 (failed), 2 (an argument it cannot take) or 3 (a wrong scenario)."""

    def __init__(self, message, status):
        super().__init__(message)
        self.message = message
        self.status = status


def _load():
    # ZELMO_MDSIM_LIBRARY names a library outside ld.so's path (a build tree).
    lib = ctypes.CDLL(os.environ.get("ZELMO_MDSIM_LIBRARY", "libzelmo-mdsim.so.0"), use_errno=True)
    handle, text = ctypes.c_void_p, ctypes.c_char_p
    out_text = ctypes.POINTER(ctypes.c_void_p)
    signatures = {
        "mdsim_new": ([], handle),
        "mdsim_free": ([handle], None),
        "mdsim_make": ([handle, text, text], ctypes.c_int),
        "mdsim_open": ([handle, text], ctypes.c_int),
        "mdsim_destroy": ([handle], ctypes.c_int),
        "mdsim_keep": ([handle], None),
        "mdsim_root": ([handle], text),
        "mdsim_error": ([handle], text),
        "mdsim_message": ([handle], text),
        "mdsim_behave": ([handle, text, text], ctypes.c_int),
        "mdsim_advance": ([handle, text], ctypes.c_int),
        "mdsim_fail": ([handle, text, text], ctypes.c_int),
        "mdsim_restore": ([handle, text, text], ctypes.c_int),
        "mdsim_remove": ([handle, text, text], ctypes.c_int),
        "mdsim_finish": ([handle, text], ctypes.c_int),
        "mdsim_inject": ([handle, text], ctypes.c_int),
        "mdsim_state": ([handle, out_text], ctypes.c_int),
        "mdsim_mdstat": ([handle, out_text], ctypes.c_int),
        "mdsim_log": ([handle, out_text], ctypes.c_int),
        "mdsim_log_json": ([handle, out_text], ctypes.c_int),
        "mdsim_spawn": ([handle, ctypes.POINTER(text), ctypes.POINTER(ctypes.c_int), ctypes.c_int,
                         ctypes.POINTER(ctypes.c_int)], ctypes.c_int),
        "mdsim_version": ([], text),
    }
    for name, (args, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = args
        function.restype = result
    return lib


_lib = None
_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]


def _library():
    global _lib
    if _lib is None:
        _lib = _load()
    return _lib


def version():
    """The library's version, as mdsim --version prints it."""
    return _library().mdsim_version().decode()


def _encoded(value):
    return os.fsencode(value) if isinstance(value, (str, os.PathLike)) else bytes(value)


class Scenario:
    """A scenario built up in code (mdsim-scenario(5)): array() adds an
    array, its members and the nodes /dev/NAME of those the kernel's names
    number (sdXN, loopN, mdN) or a dev=MAJOR:MINOR option numbers."""

    def __init__(self, nodes=True):
        self._lines = []
        self._nodes = nodes

    def array(self, name, personality, members, options=""):
        nodes, lines = [], ["array %s %s%s" % (name, personality, " " + options if options else "")]
        if self._nodes and _number_of_name(name):
            nodes.append("node /dev/%s %d %d" % ((name,) + _number_of_name(name)))
        for member in members:
            lines.append("member " + member)
            device, _, rest = member.partition(" ")
            number = _number_in_options(rest) or _number_of_name(device)
            if self._nodes and number:
                nodes.append("node /dev/%s %d %d" % ((device,) + number))
        self._lines += nodes + lines
        return self

    def node(self, path, major, minor):
        return self.line("node %s %d %d" % (path, major, minor))

    def line(self, text):
        self._lines.append(text)
        return self

    def text(self):
        return "".join(line + "\n" for line in self._lines)

    def __str__(self):
        return self.text()


def _number_of_name(name):
    if len(name) >= 3 and name.startswith("sd") and "a" <= name[2] <= "p":
        disk = ord(name[2]) - ord("a")
        if len(name) == 3:
            return (8, disk * 16)
        part = name[3:]
        if part.isdigit() and 1 <= int(part) <= 15:
            return (8, disk * 16 + int(part))
        return None
    for prefix, major in (("loop", 7), ("md", 9)):
        rest = name[len(prefix):]
        if name.startswith(prefix) and rest.isdigit():
            return (major, int(rest))
    return None


def _number_in_options(words):
    for word in words.split():
        if word.startswith("dev="):
            major, colon, minor = word[4:].partition(":")
            if colon and major.isdigit() and minor.isdigit():
                return (int(major), int(minor))
            return None
    return None


class Machine:
    """One simulated machine. Machine(scenario) makes one from a scenario's
    text (or a Scenario) in a new directory, removed by close() or at the
    end of a with block unless keep() was called; Machine(scenario, root)
    makes it in ROOT, an empty or missing directory, and Machine.open(root)
    takes one made before."""

    def __init__(self, scenario=None, root=None, _handle=None):
        lib = _library()
        self._handle = _handle or lib.mdsim_new()
        if not self._handle:
            raise MemoryError("mdsim_new")
        if _handle is None:
            self._check(lib.mdsim_make(self._h, _encoded(str(scenario)), _encoded(root) if root else None))

    @classmethod
    def open(cls, root):
        lib = _library()
        handle = lib.mdsim_new()
        if not handle:
            raise MemoryError("mdsim_new")
        machine = cls(_handle=handle)
        machine._check(lib.mdsim_open(handle, _encoded(root)))
        return machine

    @property
    def _h(self):
        if not self._handle:
            raise ValueError("the machine is closed")
        return self._handle

    def _check(self, status):
        if status != 0:
            message = _library().mdsim_error(self._handle).decode(errors="replace")
            if self._handle and not _library().mdsim_root(self._handle):
                self.close()
            raise MdsimError(message, status)

    def _text(self, function):
        out = ctypes.c_void_p()
        self._check(function(self._h, ctypes.byref(out)))
        try:
            return ctypes.string_at(out.value).decode(errors="surrogateescape")
        finally:
            _libc.free(out)

    @property
    def root(self):
        """The machine's directory."""
        return _library().mdsim_root(self._h).decode(errors="surrogateescape")

    def fail(self, array, device):
        """DEVICE (a name, MAJOR:MINOR or a path of the machine) of ARRAY
        (mdN) failed, as a failing disk."""
        self._check(_library().mdsim_fail(self._h, _encoded(array), _encoded(device)))

    def restore(self, array, device):
        """DEVICE back in ARRAY: re-added, or added as a spare. What else
        there is to know (when a flapping device fails again), or ""."""
        self._check(_library().mdsim_restore(self._h, _encoded(array), _encoded(device)))
        return self._said()

    def remove(self, array, device):
        self._check(_library().mdsim_remove(self._h, _encoded(array), _encoded(device)))

    def finish(self, array):
        """A recovery held on ARRAY, finished."""
        self._check(_library().mdsim_finish(self._h, _encoded(array)))

    def inject(self, *words):
        """A fault in the words of mdsim inject: inject("request",
        "HOT_ADD_DISK", "EIO", "always"), inject("clear")."""
        self._check(_library().mdsim_inject(self._h, _encoded(" ".join(words))))

    def behave(self, device, *words):
        """DEVICE given a behaviour over time: behave("sda1", "dead"),
        behave("sda1", "flapping", "10s"), behave("sda1", "slow", "200ms"),
        behave("sda1", "fail-after", "5"), behave("sda1", "normal"). What
        mdsim behave says of it."""
        self._check(_library().mdsim_behave(self._h, _encoded(device), _encoded(" ".join(words))))
        return self._said()

    def advance(self, duration):
        """The machine's clock moved DURATION ahead ("90s", "5m", "2h"):
        what falls due meanwhile (a flapping path's failure) happens now.
        What mdsim advance says of it."""
        self._check(_library().mdsim_advance(self._h, _encoded(duration)))
        return self._said()

    def _said(self):
        return _library().mdsim_message(self._h).decode(errors="replace")

    def state(self):
        """The machine as a scenario that makes it again."""
        return self._text(_library().mdsim_state)

    def mdstat(self):
        """/proc/mdstat as a program in the machine reads it."""
        return self._text(_library().mdsim_mdstat)

    def log(self):
        """The machine's timeline as mdsim log --all prints it: an entry a
        line, each request, attribute write, command and fault as it came."""
        return self._text(_library().mdsim_log)

    def timeline(self):
        """The timeline's entries as dictionaries (the fields of mdsim log
        --json: time, seconds, pid, process, kind, array, what, argument,
        answer, count, until, changes)."""
        return [json.loads(line) for line in self._text(_library().mdsim_log_json).splitlines()]

    def spawn(self, args, stdin=None, stdout=None, stderr=None, isolation=NAMESPACES):
        """ARGS[0] started in the machine with the given file descriptors
        (None: this process's own); its process id."""
        argv = (ctypes.c_char_p * (len(args) + 1))(*[_encoded(a) for a in args], None)
        fds = (ctypes.c_int * 3)(*[-1 if fd is None else fd for fd in (stdin, stdout, stderr)])
        pid = ctypes.c_int()
        self._check(_library().mdsim_spawn(self._h, argv, fds, isolation, ctypes.byref(pid)))
        return pid.value

    def run(self, args, input=None, text=True, check=False, timeout=None, isolation=NAMESPACES):
        """ARGS run in the machine to its end, as subprocess.run with its
        output captured: a CompletedProcess (returncode negative for a
        signal). TIMEOUT kills it and raises subprocess.TimeoutExpired."""
        if isinstance(input, str):
            input = input.encode()
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        err_r, err_w = os.pipe()
        try:
            pid = self.spawn(args, in_r, out_w, err_w, isolation)
        except BaseException:
            for fd in (in_w, out_r, err_r):
                os.close(fd)
            raise
        finally:
            for fd in (in_r, out_w, err_w):
                os.close(fd)
        out, err = _exchange(pid, in_w, out_r, err_r, input or b"", timeout, args)
        _, wait_status = os.waitpid(pid, 0)
        returncode = os.waitstatus_to_exitcode(wait_status)
        if text:
            out, err = out.decode(errors="replace"), err.decode(errors="replace")
        if check and returncode != 0:
            raise subprocess.CalledProcessError(returncode, args, out, err)
        return subprocess.CompletedProcess(args, returncode, out, err)

    def keep(self):
        """A machine made in a directory of its own left in place by close()."""
        _library().mdsim_keep(self._h)

    def destroy(self):
        """The machine's directory removed now."""
        self._check(_library().mdsim_destroy(self._h))

    def close(self):
        if self._handle:
            _library().mdsim_free(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        self.close()


def _exchange(pid, in_w, out_r, err_r, data, timeout, args):
    """The input written and both outputs read as each is ready, within
    TIMEOUT seconds in all when one is given."""
    chunks = {out_r: [], err_r: []}
    selector = selectors.DefaultSelector()
    selector.register(out_r, selectors.EVENT_READ)
    selector.register(err_r, selectors.EVENT_READ)
    writing = bool(data)
    if writing:
        os.set_blocking(in_w, False)
        selector.register(in_w, selectors.EVENT_WRITE)
    else:
        os.close(in_w)
    deadline = None if timeout is None else time.monotonic() + timeout
    written = 0
    try:
        while selector.get_map():
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready = selector.select(left)
            if not ready and deadline is not None and time.monotonic() >= deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise subprocess.TimeoutExpired(args, timeout)
            for key, _ in ready:
                if key.fd == in_w:
                    try:
                        written += os.write(in_w, data[written:written + 65536])
                    except BrokenPipeError:
                        written = len(data)
                    if written >= len(data):
                        selector.unregister(in_w)
                        os.close(in_w)
                        writing = False
                    continue
                block = os.read(key.fd, 65536)
                if block:
                    chunks[key.fd].append(block)
                else:
                    selector.unregister(key.fd)
    finally:
        selector.close()
        if writing:
            os.close(in_w)
        os.close(out_r)
        os.close(err_r)
    return b"".join(chunks[out_r]), b"".join(chunks[err_r])
