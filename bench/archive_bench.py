#!/usr/bin/env python3
"""Reading a crawl-like WARC file against `gzip -dc` of the same file, on one core.

Makes a WARC file shaped like a large public crawl: about 12% product pages
(the pages of ../shared/corpus and synthetic product pages from
../shared/bench/gen_pages.py) among non-product pages made here (articles,
listings, documentation), some of them in legacy charsets declared in the
HTTP header or a <meta>; a request record before and a metadata record after
every response, a few redirects and non-HTML responses; one gzip member per
record. Then times, in turn and pinned to one core, `gzip -dc FILE >/dev/null`
and `archive_bench FILE` (records found, HTTP decoded, charset converted,
nothing extracted), and prints the medians of CPU and wall seconds and the
median of the per-round ratios.

With --tool, also times `vyr build` of the archive in each round: with
`--jobs 1` on one core (pages per CPU second), two such processes side by
side on cores 0 and 1 (what the host gives two one-core jobs), and
`--jobs 2` on both cores; the figure is the median over rounds of the
two-core build's pages per second over the two processes' together.

  python3 bench/archive_bench.py --bench build/bench/archive_bench [--tool build/bin/vyr] [--n 3000]
        [--runs 7] [--shared ../shared] [--work /tmp/vyr-archive-bench] [--keep]
"""
import argparse
import glob
import importlib.util
import json
import math
import os
import random
import resource
import statistics
import subprocess
import sys
import time
import uuid
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

WORDS = ("the of and to in is was for on that with as by at from this are be it an or which have has had not "
         "but were their its one all can been more when would there so also other new first some time into "
         "year market city report data system service season music river history school power team project").split()
LATIN1_WORDS = "über Straße Größe café naïve façade déjà Zürich Köln señor año crème brûlée".split()
CYRILLIC_WORDS = "новости город время работа история система проект музыка река школа команда".split()
JAPANESE_WORDS = "ニュース 東京 時間 仕事 歴史 音楽 学校 電気 ケトル 価格".split()


def text(rng, n, extra=()):
    words = [rng.choice(extra) if extra and rng.random() < 0.15 else rng.choice(WORDS) for _ in range(n)]
    return " ".join(words).capitalize() + "."


def non_product_page(rng, target, extra=(), meta_charset=None):
    kind = rng.choice(["article", "listing", "docs"])
    head = ['<!DOCTYPE html><html lang="en"><head>']
    if meta_charset:
        head.append('<meta charset="%s">' % meta_charset)
    head.append("<title>%s</title>" % text(rng, 6, extra))
    head.append('<meta name="description" content="%s">' % text(rng, 20, extra))
    head.append('<meta property="og:type" content="article"><link rel="canonical" href="https://news.example/%d">'
                % rng.randrange(10 ** 6))
    head.append("<style>" + "".join(".c%d{margin:%dpx;color:#%06x}" % (i, i % 17, rng.randrange(1 << 24))
                                     for i in range(200)) + "</style>")
    head.append("<script>window.cfg=%s;</script></head><body>" % json.dumps(
        {"k%d" % i: rng.randrange(10 ** 6) for i in range(60)}))
    body = ['<nav><ul>' + "".join('<li><a href="/s/%d">%s</a></li>' % (i, rng.choice(WORDS)) for i in range(40))
            + "</ul></nav><main>"]
    size = sum(map(len, head)) + len(body[0])
    while size < target:
        if kind == "article":
            part = "<p>%s</p>" % " ".join(text(rng, rng.randint(8, 25), extra) for _ in range(5))
        elif kind == "listing":
            part = '<div class="item"><a href="/item/%d"><h3>%s</h3></a><p>%s</p></div>' % (
                rng.randrange(10 ** 7), text(rng, 5, extra), text(rng, 18, extra))
        else:
            part = "<h2>%s</h2><pre><code>def f%d(x):\n    return x * %d\n</code></pre><p>%s</p>" % (
                text(rng, 4, extra), rng.randrange(1000), rng.randrange(100), text(rng, 30, extra))
        body.append(part)
        size += len(part)
    body.append("</main><footer>%s</footer></body></html>" % text(rng, 12, extra))
    return "".join(head) + "".join(body)


def load_gen_pages(shared):
    found = importlib.util.spec_from_file_location("gen_pages", os.path.join(shared, "bench", "gen_pages.py"))
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def record(rtype, uri, block, content_type):
    head = ("WARC/1.1\r\nWARC-Type: %s\r\nWARC-Record-ID: <urn:uuid:%s>\r\nWARC-Date: 2024-05-01T00:00:00Z\r\n"
            "WARC-Target-URI: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (rtype, uuid.UUID(int=random.getrandbits(128)), uri, content_type, len(block)))
    data = head.encode() + block + b"\r\n\r\n"
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


def http(status, content_type, body, extra=""):
    return ("HTTP/1.1 %s\r\nServer: bench\r\nContent-Type: %s\r\n%sContent-Length: %d\r\n\r\n"
            % (status, content_type, extra, len(body))).encode() + body


def make_archive(path, n, shared, seed=7):
    rng = random.Random(seed)
    random.seed(seed)
    gen = load_gen_pages(shared)
    mix = gen.parse_mix("jsonld=75,microdata=25")
    corpus = sorted(glob.glob(os.path.join(shared, "corpus", "**", "*.htm*"), recursive=True))
    products = max(len(corpus), int(n * 0.12))
    slots = set(rng.sample(range(n), products))
    synthetic_i = 0
    corpus_i = 0
    counts = {"product": 0, "other": 0, "redirect": 0, "non-html": 0, "legacy charset": 0}
    with open(path, "wb") as out:
        out.write(record("warcinfo", "", b"software: archive_bench\r\n", "application/warc-fields"))
        for i in range(n):
            uri = "https://shop%d.example/p/%d" % (i % 97, i)
            out.write(record("request", uri, b"GET /p/%d HTTP/1.1\r\nHost: shop.example\r\n\r\n" % i,
                             "application/http; msgtype=request"))
            ctype = "text/html"
            if i in slots:
                if corpus_i < len(corpus):
                    with open(corpus[corpus_i], "rb") as f:
                        body = f.read()
                    corpus_i += 1
                else:
                    body = gen.make_page("bench", synthetic_i, mix, 30, 120)[1].encode("utf-8")
                    synthetic_i += 1
                counts["product"] += 1
            else:
                x = rng.random()
                target = int(min(200, max(20, rng.lognormvariate(math.log(60), 0.5))) * 1024)
                if x < 0.03:
                    out.write(record("response", uri, http("301 Moved Permanently", "text/html", b"",
                                                          "Location: /moved\r\n"), "application/http; msgtype=response"))
                    counts["redirect"] += 1
                    continue
                if x < 0.06:
                    body = ("body{margin:0}" * (target // 14)).encode()
                    ctype = "text/css"
                    counts["non-html"] += 1
                elif x < 0.14:
                    body = non_product_page(rng, target, LATIN1_WORDS, "iso-8859-1").encode("cp1252")
                    counts["legacy charset"] += 1
                elif x < 0.18:
                    body = non_product_page(rng, target, CYRILLIC_WORDS).encode("cp1251")
                    ctype = "text/html; charset=windows-1251"
                    counts["legacy charset"] += 1
                elif x < 0.20:
                    body = non_product_page(rng, target, JAPANESE_WORDS, "shift_jis").encode("shift_jis")
                    counts["legacy charset"] += 1
                else:
                    body = non_product_page(rng, target).encode()
                counts["other"] += 1
            out.write(record("response", uri, http("200 OK", ctype, body), "application/http; msgtype=response"))
            out.write(record("metadata", uri, b"fetchTimeMs: %d\r\n" % rng.randrange(2000),
                             "application/warc-fields"))
    return counts


def pin_one_core():
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def timed(cmd, stdout):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    proc = subprocess.run(cmd, stdout=stdout, preexec_fn=pin_one_core, check=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, wall, proc


def build_rounds(tool, path, work, runs, pages):
    """Pages per second of `vyr build` at --jobs 1 (one core), two of those at once, and --jobs 2."""
    cores = sorted(os.sched_getaffinity(0))[:2]
    if len(cores) < 2:
        print("vyr build: fewer than two cores, the two-core figures are left out")
        return

    def build(core_set, jobs, out):
        return subprocess.Popen([tool, "build", "--jobs", str(jobs), path, out], stdout=subprocess.DEVNULL,
                                preexec_fn=lambda: os.sched_setaffinity(0, core_set))

    def wall_of(*procs):
        t0 = time.perf_counter()
        for p in procs:
            if p.wait() != 0:
                raise SystemExit("vyr build failed")
        return time.perf_counter() - t0

    one, pair, two, ratios = [], [], [], []
    for i in range(runs):
        outs = [os.path.join(work, "g%d.bin" % k) for k in range(2)]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        w1 = wall_of(build({cores[0]}, 1, outs[0]))
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        one.append(pages / ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)))
        side = pages * 2 / wall_of(build({cores[0]}, 1, outs[0]), build({cores[1]}, 1, outs[1]))
        both = pages / wall_of(build(set(cores), 2, outs[0]))
        pair.append(side)
        two.append(both)
        ratios.append(both / side)
    med = statistics.median
    print("vyr build --jobs 1, one core:        %.0f pages per CPU second" % med(one))
    print("two --jobs 1 builds side by side:    %.0f pages/s together" % med(pair))
    print("vyr build --jobs 2, two cores:       %.0f pages/s" % med(two))
    print("--jobs 2 / two one-core builds, median of %d rounds: %.2f (min %.2f, max %.2f)"
          % (runs, med(ratios), min(ratios), max(ratios)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", required=True, help="build/bench/archive_bench")
    ap.add_argument("--n", type=int, default=3000, help="responses in the archive")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--shared", default=os.path.join(HERE, "..", "..", "shared"))
    ap.add_argument("--work", default="/tmp/vyr-archive-bench")
    ap.add_argument("--keep", action="store_true", help="reuse the archive made by an earlier run")
    ap.add_argument("--tool", help="build/bin/vyr: also time vyr build of the archive on one and two cores")
    a = ap.parse_args()
    if not os.path.isdir(os.path.join(a.shared, "corpus")):
        a.shared = os.path.join(HERE, "..", "..", "..", "shared")
    os.makedirs(a.work, exist_ok=True)
    path = os.path.join(a.work, "crawl-%d.warc.gz" % a.n)
    if not (a.keep and os.path.exists(path)):
        counts = make_archive(path, a.n, a.shared)
        print(json.dumps({"archive": path, "bytes": os.path.getsize(path), "responses": counts}))
    gz_cpu, gz_wall, rd_cpu, rd_wall, ratios = [], [], [], [], []
    report = None
    for _ in range(a.runs):
        c, w, _ = timed(["gzip", "-dc", path], subprocess.DEVNULL)
        gz_cpu.append(c)
        gz_wall.append(w)
        c2, w2, proc = timed([a.bench, path], subprocess.PIPE)
        rd_cpu.append(c2)
        rd_wall.append(w2)
        ratios.append(c2 / c)
        report = json.loads(proc.stdout.decode().splitlines()[-1])
    unpacked = report["html_bytes"]
    print(json.dumps({"read": report}))
    med = statistics.median
    print("gzip -dc        cpu %.3f s  wall %.3f s" % (med(gz_cpu), med(gz_wall)))
    print("archive_bench   cpu %.3f s  wall %.3f s  (%.0f pages/s, %.0f MB/s of UTF-8 pages)"
          % (med(rd_cpu), med(rd_wall), report["pages"] / med(rd_cpu), unpacked / med(rd_cpu) / 1e6))
    print("read / gzip -dc cpu ratio, median of %d rounds: %.3f (min %.3f, max %.3f)"
          % (a.runs, med(ratios), min(ratios), max(ratios)))
    if a.tool:
        build_rounds(a.tool, path, a.work, a.runs, report["pages"])


if __name__ == "__main__":
    sys.exit(main())
