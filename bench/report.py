#!/usr/bin/python3
"""Turns the benchmark's JSON output into docs/benchmarks.md and
docs/benchmarks.png: each function's cost next to its floor, with the ratio
and the target it is held to.

    bench/report.py RESULTS.json OUT_DIR "COMMAND THAT PRODUCED IT"
"""
import json
import platform
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def label(name):
    base = name.split("/manual_time")[0].split("/min_time")[0].split("/iterations")[0]
    return base.replace("BM_", "")


def main():
    results_path, out_dir, command = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(results_path) as f:
        data = json.load(f)
    rows = [b for b in data["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    by_name = {label(b["name"]): b for b in rows}

    def ratio(name):
        return by_name[name]["ratio"] if name in by_name else float("nan")

    def per_item(name):
        return by_name[name]["ns_per_item"] if name in by_name else float("nan")

    ctx = data["context"]
    lines = [
        "# Benchmarks",
        "",
        "Each function is timed next to its floor in the same run, in alternating",
        "batches; only the ratios are meant to be compared across machines.",
        "",
        f"- machine: {ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz, "
        f"{platform.system()} {platform.release()} {platform.machine()}, load average "
        f"{', '.join(f'{x:.2f}' for x in ctx.get('load_avg', []))}",
        f"- date: {ctx.get('date')}",
        f"- command: `{command}`",
        "",
        "| benchmark | ns per item | floor ns per item | ratio | other |",
        "|---|---:|---:|---:|---|",
    ]
    extras = ["entries", "removed", "extra_ns_per_removal", "url_bytes", "GB_per_s", "peak_bytes",
              "peak_bytes_per_file", "listed", "files", "bytes_read_per_file", "file_bytes_per_file", "read_share",
              "read_share_m4a", "read_share_mp3", "read_share_aac", "read_share_flac", "read_share_ogg",
              "read_share_wav"]
    for b in rows:
        other = ", ".join(f"{k}={b[k]:.4g}" for k in extras if k in b)
        if "ratio" in b:
            lines.append(
                f"| {label(b['name'])} | {b['ns_per_item']:.1f} | {b['floor_ns_per_item']:.1f} "
                f"| {b['ratio']:.3f} | {other} |"
            )
        else:
            lines.append(f"| {label(b['name'])} | | | | {other} |")

    scale = per_item("Scan/100000") / per_item("Scan/1000")
    floor_item = lambda name: by_name[name]["floor_ns_per_item"] if name in by_name else float("nan")
    floor_scale = floor_item("Scan/100000") / floor_item("Scan/1000")
    heap = {k: by_name[k]["peak_bytes_per_file"] for k in by_name if k.startswith("ScanPeakHeap")}
    targets = [
        ("scan / floor at 10k entries", ratio("Scan/10000"), "<= 1.10"),
        ("scan / floor at 100k entries", ratio("Scan/100000"), "<= 1.10"),
        ("scan per entry, 100k / 1k", scale, "<= 1.15"),
        ("purging scan / sound floor (rename + status + unlink per removal)", ratio("ScanPurge/2000"), "<= 1.10"),
        ("(the floor's own per entry, 100k / 1k)", floor_scale, "(kernel)"),
        ("sniffing / call overhead", ratio("Sniff"), "<= 2.5"),
        ("safe file name, 40-byte URL / floor", ratio("SafeFilename/bytes:40/dense:0"), "<= 2.5"),
        ("safe file name, 4,000-byte URL / floor", ratio("SafeFilename/bytes:4000/dense:0"), "<= 8"),
        ("safe file name, 4,000-byte URL GB/s",
         by_name.get("SafeFilename/bytes:4000/dense:0", {}).get("GB_per_s", float("nan")), ">= 1"),
        ("safe file name, 4,000-byte dense segment / floor", ratio("SafeFilename/bytes:4000/dense:1"), "(worst case)"),
        ("byte formatting / bare snprintf", ratio("FormatBytes"), "<= 1.10"),
        ("qelm-cache check --deep over 1,000 files / reading them whole (cat)",
         ratio("DeepCheck/files:1000/seconds:10"), "(a diagnosis)"),
    ]
    deep = by_name.get("DeepCheck/files:1000/seconds:10", {})
    for fmt in ["m4a", "wav", "flac", "mp3", "aac", "ogg"]:
        targets.append((f"check --deep, bytes read / file bytes, {fmt}", deep.get(f"read_share_{fmt}", float("nan")),
                        "small" if fmt in ("m4a", "wav", "flac") else "<= 1"))
    lines += ["", "## Against the targets", "", "| what | measured | target |", "|---|---:|---|"]
    for what, value, target in targets:
        lines.append(f"| {what} | {value:.3f} | {target} |")
    for k, v in sorted(heap.items()):
        lines.append(f"| scan peak heap per listed file ({k.split('/')[1]} entries) | {v:.0f} bytes | flat |")
    lines += ["", "![ratios](benchmarks.png)", ""]
    with open(f"{out_dir}/benchmarks.md", "w") as f:
        f.write("\n".join(lines))

    paired = [b for b in rows if "ratio" in b]
    names = [label(b["name"]) for b in paired]
    fig, ax = plt.subplots(figsize=(9, 0.45 * len(names) + 1.5))
    ax.barh(names, [b["ratio"] for b in paired], color="#4a7ab5")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("time / floor (lower is better; 1.0 = the floor)")
    ax.invert_yaxis()
    ax.set_title("qelm: each function against its floor, one run")
    for i, b in enumerate(paired):
        ax.text(b["ratio"], i, f" {b['ratio']:.2f}", va="center", fontsize=8)
    fig.tight_layout()
    fig.savefig(f"{out_dir}/benchmarks.png", dpi=110)


if __name__ == "__main__":
    main()
