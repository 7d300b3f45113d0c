#!/usr/bin/env python3
"""What the graph says on real shop pages, side by side with extruct on the same pages.

Each page is built on its own (vyr.build_graph([html], out)) so every node maps to its page;
extruct reads the same decoded text (json-ld, microdata, rdfa, opengraph) in the same run.

Part 1, ../shared/corpus: per source folder and in total,
  pages           pages read
  w/ Product      pages whose graph holds a Product (extruct: a Product-typed item or og:type product)
  priced          priced Product and Variant nodes (extruct: product items with a price, own or offered)
  w/ currency     of those, how many carry a currency code (three capital letters)
  annotated right pages whose annotated price (SOURCES.md, with ground-truth.json's alternatives) is
                  carried by a Product, Variant or Offer of the page (extruct: by any product or offer
                  item, nested offers included)
Part 2, ../shared/product-benchmark: price F1 over all 140 pages, one predicted price per page (the
  first priced Product, else the first priced Variant; extruct: the first priced product item),
  scored as that folder's README says: prices compared as decimal numbers, currency ignored.

  The other attributes (currency, sku, brand, availability) are scored the same way, one value per
  page: the price prediction's product (else the page's first product) gives it, the currency only
  from a priced one. Currencies match when the code can stand for the annotated sign ("$" is any
  dollar or peso); availability compares the last path segment ("https://schema.org/InStock");
  brands ignore letter case; a value on a page whose annotation has none is a false positive.

A price given as text is read as a shopper reads it (the first amount; a last "," or "." followed by
one or two digits is the decimal point, otherwise it groups thousands), unless it already is a plain
decimal number. The same reading applies to both systems.

  python3 bench/quality.py [--module build/python] [--shared ../shared] [--list] [--json out.json]
        [--no-extruct] [--jobs 2]

--list prints every page where either system misses the annotated price or vyr's benchmark
prediction is wrong, and per attribute the benchmark pages either system gets wrong; --json writes the per-page results (stable order) for diffing two runs.
extruct comes from Debian's python3-extruct: when this interpreter cannot import it, the script
runs itself again under /usr/bin/python3.
"""
import argparse
import collections
import decimal
import hashlib
import json
import multiprocessing
import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

PRODUCT_TYPES = {"product", "productgroup", "individualproduct", "productmodel", "someproducts"}
OFFER_TYPES = {"offer", "aggregateoffer"}
PRICE_KEYS = ("price", "lowprice")
OG_PRICE_KEYS = ("product:price:amount", "og:price:amount", "product:sale_price:amount")
OG_CURRENCY_KEYS = ("product:price:currency", "og:price:currency", "product:sale_price:currency")

# Annotations that write a thousands separator as a decimal point (the benchmark README names
# them: "$24.990" annotated 24.99, "Rs 23,450" annotated 23.450, "$2.449" annotated 2.449).
# The price F1 keeps the benchmark's own scoring, where the real amount counts as wrong; the
# corpus count of annotated pages also accepts the amount the page shows.
SHOWN_AMOUNT = {
    "0bf9a333844ecd186e5fe8a317b23f49cc2a26455383adc83e998be3ceb8a557": "24990",
    "8cb33a3e85d78d3b3f05bdb79da7f552973f602a12b6250d528d9ca38f198c17": "229990",
    "0d1c8923ac0602548a1794c0f9a7f30b3d5793f4d6f44e6a034273fef515c400": "23450",
    "bddc08f529598f65d911c43525ba5bde22d34e35fa0c2234a9a61a07a9325433": "2449",
}

# A currency counts when it is written as a code (ISO 4217 shape); "pln" or "€" do not.
CODE = re.compile(r"[A-Z]{3}")
AMOUNT = re.compile(r"\d+(?:[.,' \u00a0\u202f]\d+)*")


def read_amount(value):
    """A Decimal for a price value (number or text), or None."""
    if value is None or isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return decimal.Decimal(repr(value))
    if isinstance(value, dict):
        return read_amount(value.get("@value"))
    if isinstance(value, list):
        return read_amount(value[0]) if value else None
    text = str(value).strip()
    try:
        d = decimal.Decimal(text)
        return d if d.is_finite() else None
    except decimal.InvalidOperation:
        pass
    m = AMOUNT.search(text)
    if not m:
        return None
    run = m.group(0)
    seps = [i for i, c in enumerate(run) if not c.isdigit()]
    if not seps:
        return decimal.Decimal(run)
    last = seps[-1]
    tail = run[last + 1:]
    if run[last] in ".," and len(tail) in (1, 2):
        whole = "".join(c for c in run[:last] if c.isdigit())
        return decimal.Decimal(whole + "." + tail)
    # A first space-separated group that is not a thousands group ends the amount: "12 99" is 12.
    return decimal.Decimal("".join(c for c in run if c.isdigit()))


def fmt(d):
    return None if d is None else format(d.normalize(), "f")


# ---------------------------------------------------------------- inputs

def decode(raw):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        m = re.search(rb"""charset\s*=\s*["']?([A-Za-z0-9_\-]+)""", raw[:8192])
        enc = m.group(1).decode() if m else "cp1252"
        try:
            return raw.decode(enc, "replace")
        except LookupError:
            return raw.decode("cp1252", "replace")


def load_corpus(shared, truth):
    """[(source, name, path, url, [annotated prices] or None)] for every row of INDEX.tsv."""
    corpus = os.path.join(shared, "corpus")
    notes = {}
    line_re = re.compile(r"dataset/html/([0-9a-f]{64})\.html\.gz.*?→ `([^`]+)` — (\S+); "
                         r"(?:annotated price (\S+)|no annotated price)")
    with open(os.path.join(corpus, "SOURCES.md"), encoding="utf-8") as f:
        for line in f:
            m = line_re.search(line)
            if not m:
                continue
            key, name, url, price = m.groups()
            prices = None
            if price is not None:
                prices = {read_amount(price)}
                prices.update(read_amount(p) for p in (truth.get(key, {}).get("price") or []))
                if key in SHOWN_AMOUNT:
                    prices.add(decimal.Decimal(SHOWN_AMOUNT[key]))
            notes["zyte-product-benchmark/" + name] = (url, prices)
    rows = []
    with open(os.path.join(corpus, "INDEX.tsv"), encoding="utf-8") as f:
        next(f)
        for line in f:
            rel = line.split("\t", 1)[0]
            url, prices = notes.get(rel, (None, None))
            rows.append((rel.split("/", 1)[0], rel, os.path.join(corpus, rel), url, prices))
    return rows


def load_benchmark(shared):
    d = os.path.join(shared, "product-benchmark")
    with open(os.path.join(d, "ground-truth.json"), encoding="utf-8") as f:
        truth = json.load(f)
    return d, truth


# ---------------------------------------------------------------- vyr

VYR_QUERIES = (
    ("Product", "MATCH (n:Product) RETURN n, n.price AS price, n.currency AS currency, n.sku AS sku, "
                "n.availability AS availability"),
    ("Variant", "MATCH (n:Variant) RETURN n, n.price AS price, n.currency AS currency, n.sku AS sku, "
                "n.availability AS availability"),
    ("Offer", "MATCH (n:Offer) RETURN n, n.price AS price, n.lowPrice AS low, n.priceCurrency AS currency"),
)
# The Brand edge, whatever kind its node took: a brand that is also the manufacturer is one node, and the
# later kind wins (an Organization).
BRAND_QUERY = "MATCH (n:Product)-[:Brand]->(b) RETURN n, b.name AS brand"


def run_vyr(vyr, html, graph_path):
    vyr.build_graph([html], graph_path)
    brands = {}
    for row in vyr.query(graph_path, BRAND_QUERY):
        brands.setdefault(row["n"]["idx"], row.get("brand"))
    items = []
    for kind, q in VYR_QUERIES:
        for row in vyr.query(graph_path, q):
            price = row.get("price")
            if price is None and kind == "Offer":
                price = row.get("low")
            items.append({"kind": kind, "price": price, "currency": row.get("currency"), "sku": row.get("sku"),
                          "brand": brands.get(row["n"]["idx"]), "availability": row.get("availability")})
    return items


# ---------------------------------------------------------------- extruct

def type_names(node):
    t = node.get("@type", node.get("type"))
    if t is None:
        return set()
    if not isinstance(t, list):
        t = [t]
    return {re.split(r"[/#:]", str(x))[-1].lower() for x in t}


def member(node, key):
    """node[key] by local name, ignoring case and a schema.org prefix."""
    for k, v in node.items():
        if re.split(r"[/#]", k)[-1].lower() == key:
            return v
    return None


def as_list(v):
    if v is None:
        return []
    return v if isinstance(v, list) else [v]


def scalar(v):
    while isinstance(v, list):
        if not v:
            return None
        v = v[0]
    if isinstance(v, dict):
        return v.get("@value", v.get("@id"))
    return v


def own_price(node):
    for key in PRICE_KEYS:
        v = scalar(member(node, key))
        if v is not None and v != "":
            return v
    for price_spec in as_list(member(node, "pricespecification")):
        if isinstance(price_spec, dict):
            v = scalar(member(price_spec, "price"))
            if v is not None and v != "":
                return v
    return None


def offers_of(node):
    return [o for o in as_list(member(node, "offers")) if isinstance(o, dict)]


def brand_name(v):
    """A brand's name: the text itself, or a Brand/Organization item's name."""
    v = v[0] if isinstance(v, list) and v else v
    if isinstance(v, dict):
        return scalar(member(v, "name"))
    return scalar(v)


def walk_extruct(data):
    """Product-like items as [{kind, price, currency, sku, brand, availability}], offers in document order."""
    items = []

    def visit(node, in_graph=False):
        if isinstance(node, list):
            for x in node:
                visit(x)
            return
        if not isinstance(node, dict):
            return
        types = type_names(node)
        if types & PRODUCT_TYPES:
            price, currency = own_price(node), scalar(member(node, "pricecurrency"))
            stack = offers_of(node)
            while price is None and stack:
                o = stack.pop(0)
                price = own_price(o)
                currency = currency or scalar(member(o, "pricecurrency"))
                stack[:0] = offers_of(o)
            if currency is None:
                for o in offers_of(node):
                    currency = currency or scalar(member(o, "pricecurrency"))
            availability = scalar(member(node, "availability"))
            stack = offers_of(node)
            while availability is None and stack:
                o = stack.pop(0)
                availability = scalar(member(o, "availability"))
                stack[:0] = offers_of(o)
            items.append({"kind": "Product", "price": price, "currency": currency,
                          "sku": scalar(member(node, "sku")), "brand": brand_name(member(node, "brand")),
                          "availability": availability})
        elif types & OFFER_TYPES:
            items.append({"kind": "Offer", "price": own_price(node),
                          "currency": scalar(member(node, "pricecurrency")),
                          "availability": scalar(member(node, "availability"))})
        for k, v in node.items():
            if k not in ("@context",):
                visit(v)

    for syntax in ("json-ld", "microdata", "rdfa"):
        visit(data.get(syntax, []))
    for og in data.get("opengraph", []):
        if not isinstance(og, dict):
            continue
        props = og.get("properties")
        flat = dict(props) if isinstance(props, list) else og
        kind = str(scalar(flat.get("og:type", og.get("@type"))) or "").lower()
        price = next((scalar(flat[k]) for k in OG_PRICE_KEYS if k in flat), None)
        currency = next((scalar(flat[k]) for k in OG_CURRENCY_KEYS if k in flat), None)
        if kind.startswith("product") or price is not None:
            items.append({"kind": "Product", "price": price, "currency": currency,
                          "brand": scalar(flat.get("product:brand")),
                          "availability": scalar(flat.get("product:availability")),
                          "sku": scalar(flat.get("product:retailer_item_id"))})
    return items


def run_extruct(extruct, html, url):
    try:
        data = extruct.extract(html, base_url=url, syntaxes=["json-ld", "microdata", "rdfa", "opengraph"],
                               uniform=True, errors="ignore")
    except Exception as e:  # extruct raises on some markup; count the page as read with nothing found
        return [], "%s: %s" % (type(e).__name__, e)
    return walk_extruct(data), None


# ---------------------------------------------------------------- per page

def summarize(items):
    products = [i for i in items if i["kind"] in ("Product", "Variant")]
    priced = [i for i in products if read_amount(i["price"]) is not None]
    first = next((i for i in priced if i["kind"] == "Product"), None) or \
        next((i for i in priced if i["kind"] == "Variant"), None)
    prices = sorted({read_amount(i["price"]) for i in items if read_amount(i["price"]) is not None})
    # The other attributes come from the product the price prediction picked, else the page's first product.
    picked = first or next((i for i in products if i["kind"] == "Product"), None) or {}
    return {
        "attributes": {a: (None if picked.get(a) in (None, "") or (a == "currency" and picked is not first)
                           else str(picked.get(a))) for a in ATTRIBUTES},
        "has_product": any(i["kind"] == "Product" for i in items),
        "priced": len(priced),
        "with_currency": sum(1 for i in priced if CODE.fullmatch(str(i["currency"] or ""))),
        "prices": [fmt(p) for p in prices],
        "prediction": fmt(read_amount(first["price"])) if first else None,
        "items": [{k: (str(v) if v is not None and k != "kind" else v) for k, v in i.items()} for i in items],
    }


_state = {}


def init_worker(module, work, want_extruct):
    sys.path.insert(0, module)
    import vyr
    _state["vyr"] = vyr
    _state["graph"] = os.path.join(work, "graph-%d.bin" % os.getpid())
    if want_extruct:
        import extruct
        _state["extruct"] = extruct


def run_page(job):
    path, url = job
    with open(path, "rb") as f:
        html = decode(f.read())
    out = {"vyr": None, "extruct": None}
    graph = _state["graph"]
    try:
        out["vyr"] = summarize(run_vyr(_state["vyr"], html, graph))
    except Exception as e:
        out["vyr"] = summarize([])
        out["vyr"]["error"] = "%s: %s" % (type(e).__name__, e)
    if "extruct" in _state:
        items, err = run_extruct(_state["extruct"], html, url)
        out["extruct"] = summarize(items)
        if err:
            out["extruct"]["error"] = err
    return out


# ---------------------------------------------------------------- report

ATTRIBUTES = ("currency", "sku", "brand", "availability")

# The benchmark annotates the currency as the page shows it: a sign, a word or a code. A code predicted
# for the page matches the signs that can stand for it.
SHOWN_CURRENCY = {
    "€": {"EUR"}, "£": {"GBP"}, "₽": {"RUB"}, "₹": {"INR"}, "Rs": {"INR", "PKR", "LKR", "NPR"},
    "ر.س": {"SAR"}, "Lei": {"RON"}, "zł": {"PLN"}, "тг.": {"KZT"}, "Kn": {"HRK"}, "원~": {"KRW"},
    "$": {"USD", "CAD", "AUD", "NZD", "SGD", "HKD", "TWD", "MXN", "ARS", "CLP", "COP", "UYU", "BRL"},
}


def attribute_matches(attribute, predicted, wanted):
    """Whether a predicted attribute text matches one of the annotated values."""
    if attribute == "currency":
        code = predicted.strip().upper()
        return any(code == w.strip().upper() or code in SHOWN_CURRENCY.get(w.strip(), ()) for w in wanted)
    if attribute == "availability":
        def norm(v):
            return re.sub(r"[^a-z]", "", str(v).rsplit("/", 1)[-1].lower())
        return norm(predicted) in {norm(w) for w in wanted}
    if attribute == "brand":
        return predicted.strip().casefold() in {str(w).strip().casefold() for w in wanted}
    return predicted.strip() in {str(w).strip() for w in wanted}


def attribute_counts(attribute, preds, truth):
    """The price scoring applied to one attribute: a prediction matching an annotated value is a TP,
    any other prediction an FP (and an FN when the page has one), none an FN when the page has one."""
    tp = fp = fn = 0
    for key, gt in truth.items():
        pred = preds.get(key)
        want = [w for w in (gt.get(attribute) or []) if w not in (None, "")]
        if pred is None:
            fn += 1 if want else 0
        elif want and attribute_matches(attribute, pred, want):
            tp += 1
        else:
            fp += 1
            fn += 1 if want else 0
    p = tp / (tp + fp) if tp + fp else 1.0
    r = tp / (tp + fn) if tp + fn else 1.0
    f = 2 * p * r / (p + r) if p + r else 0.0
    return {"tp": tp, "fp": fp, "fn": fn, "precision": p, "recall": r, "f1": f}


def f1_counts(preds, truth):
    tp = fp = fn = 0
    for key, gt in truth.items():
        pred = preds.get(key)
        want = [read_amount(p) for p in (gt.get("price") or [])]
        if pred is None:
            fn += 1 if want else 0
        elif decimal.Decimal(pred) in want:
            tp += 1
        else:
            fp += 1
            fn += 1 if want else 0
    p = tp / (tp + fp) if tp + fp else 1.0
    r = tp / (tp + fn) if tp + fn else 1.0
    f = 2 * p * r / (p + r) if p + r else 0.0
    return {"tp": tp, "fp": fp, "fn": fn, "precision": p, "recall": r, "f1": f}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", default=os.path.join(ROOT, "build", "python"))
    ap.add_argument("--shared", default=os.path.join(ROOT, "..", "shared"))
    ap.add_argument("--list", action="store_true", help="list per-page mismatches")
    ap.add_argument("--json", metavar="PATH", help="write per-page results as JSON")
    ap.add_argument("--no-extruct", action="store_true")
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()

    want_extruct = not args.no_extruct
    if want_extruct:
        try:
            import extruct  # noqa: F401
        except ImportError:
            debian = "/usr/bin/python3"
            if os.path.exists(debian) and os.path.realpath(sys.executable) != os.path.realpath(debian) \
                    and not os.environ.get("VYR_QUALITY_REEXEC"):
                os.environ["VYR_QUALITY_REEXEC"] = "1"
                os.execv(debian, [debian] + sys.argv)
            sys.exit("extruct is not importable (install python3-extruct, or pass --no-extruct)")

    module = os.path.abspath(args.module)
    bench_dir, truth = load_benchmark(args.shared)
    corpus = load_corpus(args.shared, truth)

    # The benchmark pages shared with the corpus are the same bytes: each distinct page runs once.
    jobs, job_of = [], {}

    def job_for(path, url):
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        if digest not in job_of:
            job_of[digest] = len(jobs)
            jobs.append((path, url))
        return job_of[digest]

    corpus_jobs = [job_for(path, url) for _, _, path, url, _ in corpus]
    bench_keys = sorted(truth)
    bench_jobs = [job_for(os.path.join(bench_dir, k + ".html"), truth[k].get("url")) for k in bench_keys]

    with tempfile.TemporaryDirectory(prefix="vyr-quality-") as work:
        with multiprocessing.get_context("fork").Pool(args.jobs, init_worker, (module, work, want_extruct)) as pool:
            results = pool.map(run_page, jobs, chunksize=1)

    systems = ["vyr"] + (["extruct"] if want_extruct else [])
    per_page = {"corpus": [], "benchmark": []}
    table = collections.OrderedDict()
    for (source, rel, _, _, annotated), j in zip(corpus, corpus_jobs):
        res = results[j]
        row = {"page": rel, "annotated": sorted(fmt(p) for p in annotated) if annotated else None}
        t = table.setdefault(source, collections.Counter())
        t["pages"] += 1
        t["annotated"] += 1 if annotated else 0
        for s in systems:
            r = res[s]
            right = bool(annotated) and any(decimal.Decimal(p) in annotated for p in r["prices"])
            row[s] = dict(r, right=right if annotated else None)
            t[s + "_product"] += r["has_product"]
            t[s + "_priced"] += r["priced"]
            t[s + "_currency"] += r["with_currency"]
            t[s + "_right"] += right
            hundredfold = bool(annotated) and not right and any(
                decimal.Decimal(p) in {a * 100 for a in annotated} for p in r["prices"])
            row[s]["hundredfold"] = hundredfold
            t[s + "_hundredfold"] += hundredfold
        if want_extruct:
            # A price 100 times one extruct reads on the page, where extruct has no such price itself.
            ex = {decimal.Decimal(p) for p in row["extruct"]["prices"]}
            row["vyr"]["hundredfold_of_extruct"] = sorted(
                p for p in row["vyr"]["prices"]
                if decimal.Decimal(p) not in ex and decimal.Decimal(p) / 100 in ex)
        per_page["corpus"].append(row)
    for key, j in zip(bench_keys, bench_jobs):
        row = {"page": key, "annotated": truth[key].get("price")}
        for s in systems:
            row[s] = results[j][s]
        per_page["benchmark"].append(row)

    total = collections.Counter()
    for t in table.values():
        total.update(t)
    table["total"] = total

    cols = [("w/ Product", "_product"), ("priced", "_priced"), ("w/ currency", "_currency")]
    pair = "vyr/extruct" if want_extruct else "vyr"
    print("Corpus (%s), one graph per page; cells are %s" % (os.path.join(args.shared, "corpus"), pair))
    head = "%-24s %6s" % ("source", "pages") + "".join(" %13s" % c for c, _ in cols) + " %19s" % "annotated right"
    print(head)
    print("-" * len(head))

    def cell(t, suffix):
        return "/".join(str(t[s + suffix]) for s in systems)

    for source, t in table.items():
        if source == "total":
            print("-" * len(head))
        right = "%s of %d" % (cell(t, "_right"), t["annotated"]) if t["annotated"] else "-"
        print("%-24s %6d" % (source, t["pages"]) + "".join(" %13s" % cell(t, suf) for _, suf in cols)
              + " %19s" % right)

    print("annotated pages missed with a price 100 times the annotated one: %s" % cell(total, "_hundredfold"))
    if want_extruct:
        scaled = [(row["page"], row["vyr"]["hundredfold_of_extruct"]) for row in per_page["corpus"]
                  if row["vyr"]["hundredfold_of_extruct"]]
        print("distinct vyr prices 100 times a price extruct reads on the same page: %d on %d pages%s" % (
            sum(len(p) for _, p in scaled), len(scaled), (" (" + ", ".join(pg for pg, _ in scaled) + ")") if scaled else ""))
    print()
    print("Price F1 on %s (%d pages, support %d)" % (
        bench_dir, len(truth), sum(1 for v in truth.values() if v.get("price"))))
    scores = {}
    for s in systems:
        preds = {row["page"]: row[s]["prediction"] for row in per_page["benchmark"]}
        scores[s] = f1_counts(preds, truth)
        c = scores[s]
        print("  %-8s F1 %.3f  precision %.3f  recall %.3f  (TP %d, FP %d, FN %d)" % (
            s, c["f1"], c["precision"], c["recall"], c["tp"], c["fp"], c["fn"]))
    if want_extruct:
        only = [row["page"][:12] for row in per_page["benchmark"]
                if row["extruct"]["prediction"] is not None and row["annotated"]
                and decimal.Decimal(row["extruct"]["prediction"]) in [read_amount(p) for p in row["annotated"]]
                and not (row["vyr"]["prediction"] is not None
                         and decimal.Decimal(row["vyr"]["prediction"]) in [read_amount(p) for p in row["annotated"]])]
        print("  pages extruct gets right and vyr does not: %d" % len(only))

    print()
    print("Attributes on the benchmark, one product per page (the one the price scoring picks, else the first"
          " product; currency only from the priced one): F1 (precision / recall)")
    print("  %-13s" % "attribute" + "".join(" %-24s" % s for s in systems))
    attr_scores = {"price": scores}
    for attribute in ATTRIBUTES:
        attr_scores[attribute] = {}
        for s in systems:
            preds = {row["page"]: row[s]["attributes"][attribute] for row in per_page["benchmark"]}
            attr_scores[attribute][s] = attribute_counts(attribute, preds, truth)
    for attribute, by_system in attr_scores.items():
        print("  %-13s" % attribute + "".join(
            " %-24s" % ("%.3f (%.3f / %.3f)" % (c["f1"], c["precision"], c["recall"]))
            for c in (by_system[s] for s in systems)))
    for row in per_page["benchmark"]:
        gt = truth[row["page"]]
        for s in systems:
            wrong = []
            pred = row[s]["prediction"]
            want = [read_amount(p) for p in (gt.get("price") or [])]
            if not ((pred is None and not want) or (pred is not None and decimal.Decimal(pred) in want)):
                wrong.append("price")
            for attribute in ATTRIBUTES:
                got = row[s]["attributes"][attribute]
                want_a = [w for w in (gt.get(attribute) or []) if w not in (None, "")]
                if (got is None and want_a) or (got is not None and not (
                        want_a and attribute_matches(attribute, got, want_a))):
                    wrong.append(attribute)
            row[s]["wrong"] = wrong

    errors = [(part, row["page"], s, row[s]["error"]) for part in per_page for row in per_page[part]
              for s in systems if row[s].get("error")]
    for part, page, s, err in errors:
        print("  note: %s %s: %s failed: %s" % (part, page, s, err[:200]))

    if args.list:
        def prices(r):
            return ",".join(r["prices"]) or "-"

        names = {os.path.basename(rel).split("__")[-1][:12]: rel for _, rel, _, _, _ in corpus}
        print()
        print("Corpus pages with an annotated price that a system misses (page | annotated | %s)"
              % " | ".join(systems))
        for row in per_page["corpus"]:
            if row["annotated"] and not all(row[s]["right"] for s in systems):
                print("  " + " | ".join([row["page"], ",".join(row["annotated"])]
                                        + [prices(row[s]) for s in systems]))
        print()
        print("Benchmark pages where vyr's prediction is wrong or missing "
              "(page | annotated | per system: prediction; all its prices)")
        for row in per_page["benchmark"]:
            want = [read_amount(p) for p in (row["annotated"] or [])]
            pred = row["vyr"]["prediction"]
            if (pred is None and not want) or (pred is not None and decimal.Decimal(pred) in want):
                continue
            page = row["page"][:12]
            page = names.get(page, page)
            print("  " + " | ".join([page, ",".join(row["annotated"] or []) or "-"]
                                    + ["%s; %s" % (row[s]["prediction"] or "-", prices(row[s])) for s in systems]))

        print()
        print("Benchmark pages each system gets wrong, per attribute (page: annotated | %s)" % " | ".join(systems))
        for attribute in ("price",) + ATTRIBUTES:
            print("  %s:" % attribute)
            for row in per_page["benchmark"]:
                if not any(attribute in row[s]["wrong"] for s in systems):
                    continue
                gt = truth[row["page"]]
                got = [(row[s]["prediction"] if attribute == "price" else row[s]["attributes"][attribute]) or "-"
                       for s in systems]
                marks = ["%s%s" % (g, " x" if attribute in row[s]["wrong"] else "") for g, s in zip(got, systems)]
                print("    %s: %s | %s" % (names.get(row["page"][:12], row["page"][:12]),
                                          ",".join(str(w) for w in (gt.get(attribute) or [])) or "-",
                                          " | ".join(marks)))

    if args.json:
        out = {"corpus": per_page["corpus"], "benchmark": per_page["benchmark"],
               "totals": {k: v for k, v in total.items()}, "f1": scores, "attributes": attr_scores}
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(out, f, indent=1, sort_keys=True, ensure_ascii=False)
            f.write("\n")


if __name__ == "__main__":
    main()
