"""The two ways of reading a page's JSON-LD give the same graph.

The byte scan serves most pages without a document tree; the tree reads the
rest. The checker (tests/cpp/extract/extract_paths_check.cc) builds each
directory both ways and compares the graph files byte for byte: here on every
page of the shared corpus and on 10,000 synthetic pages of every kind."""
import importlib.util
import multiprocessing
import os
import subprocess

import pytest

from conftest import CORPUS, HERE

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
CHECK = os.environ.get("VYR_PATHS_CHECK") or os.path.join(ROOT, "build", "tests", "cpp", "extract",
                                                           "extract_paths_check")
GEN_PAGES = os.path.join(ROOT, "..", "shared", "bench", "gen_pages.py")
SYNTHETIC_PAGES = 10_000

pytestmark = pytest.mark.skipif(not os.path.exists(CHECK), reason="extract_paths_check not built")


def _generator():
    found = importlib.util.spec_from_file_location("gen_pages", GEN_PAGES)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def _write_pages(job):
    out, first, last = job
    gen = _generator()
    mix = gen.parse_mix(gen.DEFAULT_MIX)
    for i in range(first, last):
        # The smallest pages the generator makes: every kind and structure, little filler.
        _, page = gen.make_page("paths", i, mix, 1, 4)
        with open(os.path.join(out, "page_%05d.html" % i), "w", encoding="utf-8") as f:
            f.write(page)


def check(directory):
    r = subprocess.run([CHECK, str(directory)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "graphs identical" in r.stdout, r.stdout
    return r.stdout


@pytest.mark.skipif(not os.path.isdir(CORPUS), reason="shared corpus not present")
def test_corpus_pages_give_the_same_graph_from_the_scan_and_from_the_tree():
    out = check(CORPUS)
    assert " 0 without a tree" not in out, out


@pytest.mark.skipif(not os.path.exists(GEN_PAGES), reason="page generator not present")
def test_synthetic_pages_give_the_same_graph_from_the_scan_and_from_the_tree(tmp_path):
    step = SYNTHETIC_PAGES // 8
    jobs = [(str(tmp_path), k, min(k + step, SYNTHETIC_PAGES)) for k in range(0, SYNTHETIC_PAGES, step)]
    with multiprocessing.get_context("fork").Pool(min(2, os.cpu_count() or 1)) as pool:
        pool.map(_write_pages, jobs)
    assert len(os.listdir(str(tmp_path))) == SYNTHETIC_PAGES
    out = check(tmp_path)
    assert " 0 without a tree" not in out, out
