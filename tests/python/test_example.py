"""The README's main job runs on the bundled example pages."""
import os
import subprocess
import sys
import unicodedata

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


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
