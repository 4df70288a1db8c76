#!/usr/bin/env python3
"""Samples a folder's progress figures from `qlm snapshot` until the folder
is "Up to date" after a pull was seen, then prints one JSON object per line:
{"t": seconds since the start, "status", "files_left", "bytes_left",
"bytes_to_pull", "seconds_left" (null when not given)}.

    progress_samples.py QLM DATA_DIR FOLDER_ID [LIMIT_SECONDS]
"""
import json
import subprocess
import sys
import time

qlm, data, folder = sys.argv[1:4]
limit = float(sys.argv[4]) if len(sys.argv) > 4 else 180
t0 = time.monotonic()
seen_pull = False
while time.monotonic() - t0 < limit:
    t = time.monotonic() - t0
    out = subprocess.run([qlm, "--data", data, "snapshot"], capture_output=True, text=True)
    try:
        snap = json.loads(out.stdout)
    except ValueError:
        time.sleep(0.2)
        continue
    f = next((x for x in snap["folders"] if x["id"] == folder), None)
    if f is None:
        time.sleep(0.2)
        continue
    # The time the snapshot was taken: halfway through the call.
    t = (t + time.monotonic() - t0) / 2
    print(json.dumps({"t": round(t, 3), "status": f["status"], "files_left": f["files_left"],
                      "bytes_left": f["bytes_left"], "bytes_to_pull": f["bytes_to_pull"],
                      "seconds_left": f.get("seconds_left")}), flush=True)
    if f["status"].startswith("Syncing"):
        seen_pull = True
    elif seen_pull and f["status"] == "Up to date":
        break
    time.sleep(0.3)
