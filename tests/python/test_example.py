"""The README's main job runs on the bundled example pages."""
import os
import re
import shlex
import subprocess
import sys
import unicodedata

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TOOL = os.environ.get("VYR_TOOL") or os.path.join(ROOT, "build", "bin", "vyr")


def test_example_job_runs(tmp_path):
    out = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "run_example.py"),
         os.path.join(ROOT, "examples", "pages"), str(tmp_path)],
        capture_output=True, text=True, env=dict(os.environ), check=True).stdout
    assert "from 7 pages" in out
    assert "error:" not in out
    # Every source of the example set reaches the graph.
    for name in ["NC-700", "Handmühle", "電気ケトル", "Coastline", "Induction Base", "Ridgeline", "Alpen Glass"]:
        assert name in out
    # Repriced by merge_graph; the long name is cut, visibly, at 40 columns.
    assert "NC-700 Wireless Noise Cancelling Headph\u2026 | 249" in out
    # The first table's separators sit in the same terminal columns on every
    # row, the Japanese ones included.
    first = out.split("\n\n")[1].splitlines()[1:]
    assert any("\u96fb\u6c17\u30b1\u30c8\u30eb" in line for line in first)

    def bars(line):
        at, out = 0, []
        for ch in line:
            if ch == "|" or ch == "+":
                out.append(at)
            at += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
        return out

    assert len({tuple(bars(line)) for line in first}) == 1


@pytest.mark.skipif(not os.path.exists(TOOL), reason="vyr tool not built")
def test_readme_shell_example_shows_what_the_tool_prints(tmp_path):
    # The README's first console block, command by command, run where
    # examples/ is at hand: what it shows is what the tool prints, the time
    # taken aside.
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        block = f.read().split("```console\n", 1)[1].split("```", 1)[0]
    os.symlink(os.path.join(ROOT, "examples"), str(tmp_path / "examples"))
    steps = [s for s in re.split(r"^\$ ", block, flags=re.M) if s.strip()]
    assert len(steps) >= 2
    seconds = re.compile(r"^(seconds +)[0-9.]+$", re.M)
    for step in steps:
        command, shown = step.split("\n", 1)
        args = shlex.split(command)
        assert args[0] == "vyr"
        out = subprocess.run([TOOL] + args[1:], cwd=str(tmp_path), capture_output=True, text=True, check=True).stdout
        assert seconds.sub(r"\1*", out) == seconds.sub(r"\1*", shown.rstrip("\n") + "\n"), command


@pytest.mark.skipif(not os.path.exists(os.path.join(os.path.dirname(os.path.dirname(TOOL)), "CMakeCache.txt")),
                    reason="no build folder beside the tool")
def test_run_example_reuses_the_build_as_it_is_configured(tmp_path):
    build = os.path.dirname(os.path.dirname(TOOL))
    cache = os.path.join(build, "CMakeCache.txt")
    before = os.stat(cache).st_mtime_ns
    r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "run_example.sh"), os.path.join(ROOT, "examples", "pages"),
                        str(tmp_path)], capture_output=True, text=True, env=dict(os.environ, VYR_BUILD_DIR=build))
    assert r.returncode == 0, r.stderr
    assert "== building the module in %s" % build in r.stderr and "configuring" not in r.stderr
    assert os.stat(cache).st_mtime_ns == before  # not configured again
    assert "from 7 pages" in r.stdout


def test_example_pages_keep_every_variant_at_one_scale(tmp_path):
    import vyr
    graph = str(tmp_path / "g.bin")
    vyr.build_graph_from_dir(os.path.join(ROOT, "examples", "pages"), graph)

    def variants(product):
        return sorted((r["v.name"], r["v.price"]) for r in vyr.query(
            graph, "MATCH (p:Product)-[:HasVariant]->(v:Variant) WHERE p.name = '%s' RETURN v.name, v.price" % product))

    # Variants told apart by their sku alone, and prices in the unit their
    # siblings showed.
    assert [name for name, _ in variants("Ridgeline GTX")] == ["EU 42", "EU 43"]
    assert sorted(price for _, price in variants("Coastline Packable Jacket")) == ["89", "89", "94"]
