#!/usr/bin/env python3
"""Records, in order, what leaves a directory tree: with inotify on every
directory under ROOT, one line per file moved or deleted out of the tree
("file REL") and per directory removed ("dir REL"), REL relative to ROOT's
parent. Prints "ready" once every directory is watched; runs until killed.

    watch_removals.py ROOT
"""
import ctypes
import os
import struct
import sys

IN_MOVED_FROM = 0x00000040
IN_DELETE = 0x00000200
IN_ISDIR = 0x40000000

libc = ctypes.CDLL(None, use_errno=True)
libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]

root = os.path.abspath(sys.argv[1])
base = os.path.dirname(root)
fd = libc.inotify_init1(os.O_CLOEXEC)
if fd < 0:
    sys.exit("inotify_init1: " + os.strerror(ctypes.get_errno()))
watched = {}
for dirpath, _, _ in os.walk(root):
    wd = libc.inotify_add_watch(fd, os.fsencode(dirpath), IN_MOVED_FROM | IN_DELETE)
    if wd < 0:
        sys.exit("inotify_add_watch %s: %s" % (dirpath, os.strerror(ctypes.get_errno())))
    watched[wd] = os.path.relpath(dirpath, base)
print("ready", flush=True)

header = struct.Struct("iIII")
while True:
    data = os.read(fd, 65536)
    off = 0
    while off < len(data):
        wd, mask, _, length = header.unpack_from(data, off)
        name = data[off + header.size:off + header.size + length].rstrip(b"\0").decode()
        off += header.size + length
        if wd in watched and mask & (IN_MOVED_FROM | IN_DELETE) and name:
            kind = "dir" if mask & IN_ISDIR else "file"
            print(kind, os.path.join(watched[wd], name), flush=True)
