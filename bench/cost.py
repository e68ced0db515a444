# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""What a call of the library costs: Google Benchmark medians (format_bench) and instructions per
call from callgrind (callgrind_driver), split into the library's own and the log library's."""

import json
import os
import re
import tempfile

from commands import run


def benchmarks(build, quick):
    args = [os.path.join(build, "bench", "format_bench"), "--benchmark_format=json"]
    if quick:
        args += ["--benchmark_min_time=0.01"]
    else:
        args += ["--benchmark_repetitions=9", "--benchmark_report_aggregates_only=true"]
    data = json.loads(run(*args))
    medians = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if quick or b.get("aggregate_name") == "median":
            medians[name.split("/")[0]] = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
    return medians


ROUTINES = ("s5k4h7_otp_format_wbdata", "s5k4h7_select_wb_page", "checksum_otp",
            "is_buf_size_valid")


def callgrind(build, kind, calls, lib_name):
    """Instructions per call: (the routine's own, the rest of the library's object, the log
    library's incl. what it calls, total). The routine's own is the formatting routine and the
    routines it calls; the rest is the C start-up code that runs at load and unload, the entry
    point and the PLT stubs."""
    driver = os.path.join(build, "bench", "callgrind_driver")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        run("valgrind", "--vgdb=no", "--tool=callgrind", f"--callgrind-out-file={out}",
            "--toggle-collect=*measured*", driver, kind, str(calls))
        text = open(out).read()
    names = {"ob": {}, "fn": {}}
    ob, cob, fn, pending = None, None, "", False
    routine = rest = log = total = 0

    def resolve(value, space):
        m = re.match(r"\((\d+)\)(?: (.*))?", value)
        if not m:
            return value
        if m.group(2):
            names[space][m.group(1)] = m.group(2)
        return names[space].get(m.group(1), "")

    for line in text.splitlines():
        if line.startswith("ob="):
            ob = resolve(line[3:], "ob")
        elif line.startswith("cob="):
            cob = resolve(line[4:], "ob")
        elif line.startswith("fn="):
            fn = resolve(line[3:], "fn")
            cob = None
        elif line.startswith("cfn="):
            resolve(line[4:], "fn")
        elif line.startswith("calls="):
            pending = True
        elif line.startswith("summary:"):
            total = int(line.split()[1])
        elif line and (line[0].isdigit() or line[0] in "+-*"):
            cost = int(line.split()[1]) if len(line.split()) > 1 else 0
            if pending:
                # The inclusive cost of a call: the library's calls into liblog are the log's.
                if ob.endswith(lib_name) and "liblog" in (cob or ""):
                    log += cost
                pending = False
            elif ob and ob.endswith(lib_name):
                if any(r in fn for r in ROUTINES):
                    routine += cost
                else:
                    rest += cost
    return routine / calls, rest / calls, log / calls, total / calls
