#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Measures the library's cost and footprint in one run on one machine and prints the figures
as a Markdown table (or writes them into the README between its figures markers).

Usage: bench/measure.py --host-build DIR --armhf-build DIR [--aarch64-build DIR] [--quick]
                        [--update-readme FILE]
(FILE: bench/README.md, whose figures block it rewrites)

Cost: Google Benchmark medians (format_bench), each as a ratio to the floor that the log lines
impose (formatting the same lines with vsnprintf), and instructions per call from callgrind,
split into the library's own and the log library's (liblog with the C library it calls).
The cost is measured by cost.py, the footprint by footprint.py; this script runs both and writes
the tables. Footprint: the armhf and the platform-built Android shared objects, stripped size and sections, the library's
own .data + .bss from its object file, and the stack use of each routine (-fstack-usage).
"""

import argparse
import datetime
import glob
import os
import platform
import sys

from cost import benchmarks, callgrind
from footprint import footprint

LIB_NAME = None  # the library's file name, read from the host build
BEGIN, END = "<!-- figures:begin -->", "<!-- figures:end -->"


def machine():
    model = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{platform.machine()}, {model}, {os.cpu_count()} cores"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host-build", required=True)
    p.add_argument("--armhf-build", required=True)
    p.add_argument("--aarch64-build", help="an AArch64 build, for its footprint")
    p.add_argument("--quick", action="store_true", help="prove the measuring works; figures rough")
    p.add_argument("--update-readme")
    a = p.parse_args()
    global LIB_NAME
    with open(os.path.join(a.host_build, "library-file-name")) as f:
        LIB_NAME = f.read().strip()

    calls = 200 if a.quick else 2000
    m = benchmarks(a.host_build, a.quick)
    after = callgrind(a.host_build, "after", calls, LIB_NAME)
    rej = callgrind(a.host_build, "rejected", calls, LIB_NAME)
    choice_ir = callgrind(a.host_build, "choice", max(20, calls // 20), LIB_NAME)
    floor_after = callgrind(a.host_build, "floor-after", calls, LIB_NAME)[3]
    floor_choice = callgrind(a.host_build, "floor-choice", calls, LIB_NAME)[3]
    floor_rej = callgrind(a.host_build, "floor-rejected", calls, LIB_NAME)[3]
    choice, cold_floor = m["BM_CallMakingChoice"], m["BM_FloorMakingChoiceAfterLoad"]

    def share(ir):
        return f"{100 * ir[0] / (ir[0] + ir[2]):.1f} %"

    lines = [
        f"Measured on {machine()}, {datetime.date.today().isoformat()}, with "
        f"`python3 bench/measure.py --host-build {a.host_build} --armhf-build {a.armhf_build}"
        + (f" --aarch64-build {a.aarch64_build}" if a.aarch64_build else "") +
        f"{' --quick' if a.quick else ''}`. Wall-clock figures are medians of "
        f"{'1' if a.quick else '9'} Google Benchmark runs on the x86-64 host build; liblog's "
        "logger is a no-op, so they include liblog's own formatting but not the write to stderr. "
        "The floor is the same lines formatted with vsnprintf into liblog's 1024-byte buffer, "
        "with the library's own line numbers (read off its log lines); it leaves out liblog's "
        "dispatch (the priority check, the logger lookup and the call to the logger).",
        "",
        "| call | median time | floor, timed the same way | ratio to floor |",
        "|---|---|---|---|",
        f"| after the page choice (5 lines), in a loop | {m['BM_CallAfterChoice']:.0f} ns | "
        f"{m['BM_FloorAfterChoice']:.0f} ns | {m['BM_CallAfterChoice'] / m['BM_FloorAfterChoice']:.2f} |",
        f"| making the choice (7 lines), once just after a fresh load | {choice:.0f} ns | "
        f"{cold_floor:.0f} ns | {choice / cold_floor:.2f} |",
        f"| rejected (wrong size, 1 line), in a loop | {m['BM_RejectedCall']:.0f} ns | "
        f"{m['BM_FloorRejected']:.0f} ns | {m['BM_RejectedCall'] / m['BM_FloorRejected']:.2f} |",
        f"| load + the call making the choice + unload | "
        f"{m['BM_LoadCallMakingChoiceUnload']:.0f} ns | | |",
        f"| the load + unload alone | {m['BM_LoadUnload']:.0f} ns | | |",
        "",
        f"The first call after a load costs {choice:.0f} ns against {m['BM_FloorMakingChoice']:.0f}"
        f" ns for the same floor run hot in a loop: what the fresh-load figures add is cold "
        "caches and branch predictors after the loader ran, and the floor pays it as well.",
        "",
        f"Instructions per call (`valgrind --tool=callgrind`, {calls} calls, "
        "`bench/callgrind_driver`). The routine's own is the formatting routine and the routines "
        "it calls; the rest of the library's object is the C start-up code that runs at load and "
        "unload, the entry point and the PLT stubs:",
        "",
        "| call | the routine's own | rest of the library's object | log library (liblog and "
        "the libc it calls) | floor: vsnprintf of the same lines | routine's share |",
        "|---|---|---|---|---|---|",
        f"| after the page choice | {after[0]:.0f} | {after[1]:.0f} | {after[2]:.0f} | "
        f"{floor_after:.0f} | {share(after)} |",
        f"| making the choice (its load + unload add "
        f"{choice_ir[3] - choice_ir[0] - choice_ir[1] - choice_ir[2]:.0f} in the loader) | "
        f"{choice_ir[0]:.0f} | {choice_ir[1]:.0f} | {choice_ir[2]:.0f} | {floor_choice:.0f} | "
        f"{share(choice_ir)} |",
        f"| rejected | {rej[0]:.0f} | {rej[1]:.0f} | {rej[2]:.0f} | {floor_rej:.0f} | "
        f"{share(rej)} |",
        "",
        "Footprint (bytes; own .data + .bss: the library's object file alone, without the C "
        "start-up code the linker adds). The deepest point adds the frames of a call chain "
        "whose routines were not inlined (the formatting routine, the choice, the checksum); "
        "liblog's own frames come on top:",
        "",
        "| artifact | stripped file | .text | .rodata | .data | .bss | own .data + .bss | "
        "stack per routine | deepest point |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    armhf_obj = glob.glob(os.path.join(a.armhf_build, "CMakeFiles", "kolvar_s5k4h7_otp.dir",
                                       "src", "*.o"))[0]
    lines.append(footprint("armhf (gcc 12, Thumb-2)", os.path.join(a.armhf_build, LIB_NAME),
                           armhf_obj, glob.glob(armhf_obj[:-2] + ".su")))
    android = os.path.join(a.host_build, "android-platform")
    lines.append(footprint("Android, the platform's command lines (clang 14, armv7a-linux-"
                           "androideabi32, Thumb)",
                           os.path.join(android, LIB_NAME),
                           os.path.join(android, "kolvar_s5k4h7_otp.o"),
                           glob.glob(os.path.join(android, "stack-usage", "*.su"))))
    android64 = os.path.join(android, "arm64")
    if os.path.exists(os.path.join(android64, LIB_NAME)):
        lines.append(footprint("Android arm64, the platform's command lines (clang 14, "
                               "aarch64-linux-android32)",
                               os.path.join(android64, LIB_NAME),
                               os.path.join(android64, "kolvar_s5k4h7_otp.o"),
                               glob.glob(os.path.join(android64, "stack-usage", "*.su"))))
    if a.aarch64_build:
        arm64_obj = glob.glob(os.path.join(a.aarch64_build, "CMakeFiles", "kolvar_s5k4h7_otp.dir",
                                           "src", "*.o"))[0]
        lines.append(footprint("AArch64 (gcc 12)", os.path.join(a.aarch64_build, LIB_NAME),
                               arm64_obj, glob.glob(arm64_obj[:-2] + ".su")))
    table = "\n".join(lines)

    if a.update_readme:
        text = open(a.update_readme).read()
        if BEGIN not in text or END not in text:
            sys.exit(f"{a.update_readme}: no {BEGIN} ... {END} block")
        head, rest = text.split(BEGIN, 1)
        tail = rest.split(END, 1)[1]
        open(a.update_readme, "w").write(f"{head}{BEGIN}\n{table}\n{END}{tail}")
    print(table)


if __name__ == "__main__":
    main()
