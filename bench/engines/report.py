"""Markdown tables of the engines benchmark from the JSON lines that run.sh
collected in its work folder (avlo.jsonl, sklearn.jsonl, training.jsonl)."""
import json
import statistics
import sys


def lines(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def fmt(v, digits=4):
    return "n/a" if v is None else f"{v:.{digits}f}"


def main():
    work = sys.argv[1]
    ours = {r["kind"]: r for r in lines(f"{work}/avlo.jsonl")}
    ref = [r for r in lines(f"{work}/sklearn.jsonl") if "kind" in r]
    versions = [r["versions"] for r in lines(f"{work}/sklearn.jsonl") if "versions" in r]
    training = lines(f"{work}/training.jsonl")

    print("### Model kinds against scikit-learn")
    print()
    print("1,000 rows x 10 inputs, 750 training / 250 test rows (the search's split), inputs scaled into [0, 1] "
          "with the training minima and maxima on both sides. AVLO: one Run at modelruns 25, i.e. a search over "
          "25 candidates, each a first training; scikit-learn: one fit() of one model (the \"x25\" column times 25 "
          "fits in a row). Times are wall seconds, min of the repeats (median in brackets). Test R², accuracy for "
          "lgt (AVLO: the kept model's probability at threshold 0.5).")
    print()
    print("| kind | AVLO test R² | AVLO fit s | scikit-learn model | sklearn test R² | sklearn fit s | sklearn 25 fits s |")
    print("|---|---|---|---|---|---|---|")
    for kind in ["linreg", "lingradient", "nn", "xp", "ridge", "lgt"]:
        o = ours.get(kind)
        refs = [r for r in ref if r["kind"] == kind] or [None]
        for i, r in enumerate(refs):
            left = "| | |"
            if i == 0 and o:
                m = o["median_metric"]
                note = f" (own score {statistics.median(o['score']):.4f})" if o["score"] else ""
                if o.get("error"):
                    note += f" error: {o['error']}"
                left = f"| {fmt(m)}{note} | {o['min_s']:.3f} ({o['median_s']:.3f}) |"
            right = "| | | |"
            if r:
                f25 = f"{r['fit25_s']:.3f}" if "fit25_s" in r else "not run"
                conv = "" if r.get("converged", True) else ", not converged"
                right = (f"| {r['model']} ({r['settings']}{conv}) | {fmt(r['value'])} | "
                         f"{r['min_fit_s']:.4f} ({statistics.median(r['fit_s']):.4f}) | {f25} |")
            print(f"| {kind if i == 0 else ''} {left} {right[2:]}")
    if versions:
        print()
        print("Reference versions: " + ", ".join(f"{k} {v}" for k, v in versions[0].items()))

    print()
    print("### Whole /training against the slowest kind")
    print()
    # Only kinds the whole training trains (opt-in kinds are off unless AVLO_EXTRAKINDS names them).
    trained = [k for k in ours if ours[k].get("in_training", k != "lgt")]
    slow_kind = max(trained, key=lambda k: ours[k]["median_s"])
    slow = ours[slow_kind]
    walls = [t["wall_s"] for t in training]
    print("| figure | min s | median s | runs |")
    print("|---|---|---|---|")
    print(f"| slowest kind alone ({slow_kind}) Run | {slow['min_s']:.3f} | {slow['median_s']:.3f} | "
          f"{', '.join(f'{v:.3f}' for v in slow['run_s'])} |")
    print(f"| GET /training modelruns {slow['modelruns']} | {min(walls):.3f} | {statistics.median(walls):.3f} | "
          f"{', '.join(f'{v:.3f}' for v in walls)} |")
    print(f"| ratio /training / slowest kind | {min(walls) / slow['min_s']:.2f} | "
          f"{statistics.median(walls) / slow['median_s']:.2f} | goal <= 1.1 |")
    # Repeat i of both sides draws from the same seed: the ratio of each pair.
    pairs = [w / s for w, s in zip(walls, slow["run_s"])]
    print(f"| ratio per repeat (same seed) | {min(pairs):.2f} | {statistics.median(pairs):.2f} | "
          f"{', '.join(f'{v:.2f}' for v in pairs)} |")
    print()
    total = sum(ours[k]["median_s"] for k in trained)
    cpu = ", ".join(f"{t['cpu_s']:.2f}" for t in training)
    logs = ", ".join(str(t["console_lines"]) for t in training)
    chosen = ", ".join(t["chosen"] for t in training)
    tog = lines(f"{work}/together.jsonl")
    if tog:
        t = tog[0]
        tw = t["wall_s"]
        print(f"| the trained kinds at once in one process (no server) | {min(tw):.3f} | {statistics.median(tw):.3f} | "
              f"{', '.join(f'{v:.3f}' for v in tw)} |")
        print()
        print("The trained kinds at once, per kind: wall s / own thread CPU s, per repeat (xp's worker threads are not in "
              "its thread CPU; process CPU s: " + ", ".join(f"{v:.2f}" for v in t["process_cpu_s"]) + ")")
        print()
        for name, k in t["kinds"].items():
            pairs = ", ".join(f"{w:.3f} / {c:.3f}" for w, c in zip(k["wall_s"], k["thread_cpu_s"]))
            print(f"- {name}: {pairs}")
        print()
    print(f"Sum of the trained kinds' median Run times alone: {total:.3f} s. Server CPU seconds per /training: "
          f"{cpu}; console lines per /training: {logs}; chosen kind: {chosen}.")


if __name__ == "__main__":
    main()
