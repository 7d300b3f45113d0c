"""The main job on the bundled example pages: build a graph file from a
directory of shop pages, fold in a re-crawled page and a removal, then query.

    PYTHONPATH=build/python python3 examples/run_example.py [pages_dir] [out_dir]
"""
import os
import sys
import time
import unicodedata

import vyr

HERE = os.path.dirname(os.path.abspath(__file__))


MAX_WIDTH = 40


def columns(text):
    """Terminal columns: East Asian wide characters take two, combining marks none."""
    width = 0
    for ch in text:
        if unicodedata.combining(ch) or unicodedata.category(ch) == "Cf":
            continue
        width += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return width


def fit(text, width):
    """The text, or its longest prefix that fits with a closing "…"."""
    if columns(text) <= width:
        return text
    out, used = "", 0
    for ch in text:
        w = columns(ch)
        if used + w + 1 > width:
            break
        out, used = out + ch, used + w
    return out + "\u2026"


def cell(value):
    """(text, right-aligned) of one value: numbers right, nulls empty."""
    if value is None:
        return "", False
    if isinstance(value, bool):
        return ("true" if value else "false"), False
    if isinstance(value, (int, float)):
        return str(value), True
    if isinstance(value, str):
        return fit(" ".join(value.splitlines()), MAX_WIDTH), False
    return fit(repr(value), MAX_WIDTH), False


def show(rows):
    if not rows:
        print("  (no rows)")
        return
    cols = list(rows[0].keys())
    body = [[cell(r.get(c)) for c in cols] for r in rows]
    # A column of numbers (nulls aside) has its header over the digits too.
    head = [(fit(c, MAX_WIDTH), all(right for (text, right) in (row[i] for row in body) if text))
            for i, c in enumerate(cols)]
    widths = [max(columns(row[i][0]) for row in [head] + body) for i in range(len(cols))]

    def line(row):
        parts = []
        for (text, right), w in zip(row, widths):
            pad = " " * (w - columns(text))
            parts.append(pad + text if right else text + pad)
        return "  " + " | ".join(parts).rstrip()

    print(line(head))
    print("  " + "-+-".join("-" * w for w in widths))
    for row in body:
        print(line(row))


def main():
    pages_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "pages")
    out_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.normpath(os.path.join(HERE, "..", "build", "example"))
    graph = os.path.join(out_dir, "graph.bin")

    t0 = time.perf_counter()
    pages, size = vyr.build_graph_from_dir(pages_dir, graph)
    print("vyr %s: built %s from %d pages (%d bytes) in %.1f ms\n"
          % (vyr.__version__, graph, pages, size, (time.perf_counter() - t0) * 1e3))

    with open(os.path.join(HERE, "queries.txt"), encoding="utf-8") as f:
        queries = [q.strip() for q in f if q.strip()]
    for q in queries:
        print(q)
        try:
            show(vyr.query(graph, q))
        except ValueError as e:
            print("  error:", e)
        print()

    # Incremental upkeep: a price change on one page, one product off sale.
    recrawled = open(os.path.join(pages_dir, "harbor-audio-headphones.html"), encoding="utf-8").read()
    recrawled = recrawled.replace("279.00", "249.00")
    size = vyr.merge_graph(graph, [recrawled], ["https://kaffeehaus.example/de/products/reinigungstabletten"], graph)
    print("merge_graph: repriced one product, removed one (%d bytes)" % size)
    show(vyr.query(graph, "MATCH (p:Product) WHERE p.name STARTS WITH 'NC-700' OR p.sku = 'KH-RT-10' "
                          "RETURN p.name, p.price"))


if __name__ == "__main__":
    main()
