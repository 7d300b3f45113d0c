#!/usr/bin/env python3
"""How often vyr reads the amount a shopper reads in 1,185 price texts from real pages.

Reads ../shared/price_strings/price_strings.json and feeds every text to tools/price_text (the
price reading a record's price field goes through, on a page with no visible evidence), then
compares the amount it prints with the row's `amount` as decimal numbers (12.5 == 12.50).

The graph keeps prices to the cent, so a row whose amount has more decimals agrees only when the
amount rounded to cents (ties to even) is what vyr prints; those rows are counted as agreeing and
also shown apart. Rows without an amount must read nothing.

  python3 bench/price_strings.py [--tool build/tools/price_text] [--shared ../shared] [--list]
        [--json out.json]

--list prints the disagreeing rows grouped by kind of disagreement.
"""
import argparse
import collections
import decimal
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def dec(text):
    try:
        return decimal.Decimal(text)
    except (decimal.InvalidOperation, TypeError):
        return None


def cents(d):
    return d.quantize(decimal.Decimal("0.01"), rounding=decimal.ROUND_HALF_EVEN)


def kind_of(row, want, got):
    """Why the reading differs, as a short label."""
    text = row["text"] or ""
    amount_text = row.get("amount_text") or ""
    if got is None:
        return "nothing read"
    if want is None:
        return "amount read where there is none"
    digits = re.sub(r"\D", "", amount_text)
    numbers = re.findall(r"\d[\d.,\s\u00a0\u202f']*", text)
    if len(numbers) > 1 and len(re.sub(r"\D", "", format(got, "f"))) > len(digits):
        return "several numbers joined"
    if re.search(r",\s?\d{1,2}$", amount_text):
        return "decimal comma read as grouping"
    if re.search(r"\.\d{3}$", amount_text):
        return "point before three digits"
    if want != 0 and got != 0:
        ratio = got / want
        if ratio == ratio.to_integral_value() and re.fullmatch(r"10*", format(ratio.normalize(), "f")):
            return "scale off by a power of ten"
    if re.search(r"[\s\u00a0\u202f']", amount_text):
        return "space or apostrophe grouping"
    return "other"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "tools", "price_text"))
    ap.add_argument("--shared", default=os.path.join(ROOT, "..", "shared"))
    ap.add_argument("--list", action="store_true", help="list disagreeing rows by kind")
    ap.add_argument("--json", metavar="PATH", help="write per-row results as JSON")
    args = ap.parse_args()

    with open(os.path.join(args.shared, "price_strings", "price_strings.json"), encoding="utf-8") as f:
        rows = json.load(f)
    # One text per line: a line break inside a text would split it (none of the rows has one).
    texts = [(r["text"] or "").replace("\r", " ").replace("\n", " ") for r in rows]
    try:
        done = subprocess.run([args.tool], input="\n".join(texts) + "\n", capture_output=True, text=True,
                              check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit("%s failed: %s (build it: ninja -C build price_text)" % (args.tool, e))
    outputs = done.stdout.split("\n")[:len(rows)]
    if len(outputs) != len(rows):
        sys.exit("%s printed %d lines for %d texts" % (args.tool, len(outputs), len(rows)))

    with_amount = agree = to_cent = 0
    without_amount = quiet = 0
    kinds = collections.defaultdict(list)
    per_row = []
    for row, out in zip(rows, outputs):
        want, got = dec(row["amount"]), dec(out.strip() or None)
        if want is None:
            without_amount += 1
            ok = got is None
            quiet += ok
        else:
            with_amount += 1
            ok = got is not None and (got == want or (want.as_tuple().exponent < -2 and got == cents(want)))
            agree += ok
            to_cent += ok and got != want
        if not ok:
            kinds[kind_of(row, want, got)].append((row, got))
        per_row.append({"text": row["text"], "amount": row["amount"], "vyr": out.strip() or None, "agrees": ok})

    print("Price texts: %s" % os.path.join(args.shared, "price_strings", "price_strings.json"))
    print("  rows holding an amount: %d; vyr reads that amount on %d (%.1f%%), %d of them only to the cent"
          % (with_amount, agree, 100.0 * agree / max(with_amount, 1), to_cent))
    print("  rows without an amount: %d; vyr reads nothing on %d" % (without_amount, quiet))
    print("  disagreements by kind:")
    for kind, items in sorted(kinds.items(), key=lambda kv: -len(kv[1])):
        print("    %-36s %4d" % (kind, len(items)))
    if args.list:
        for kind, items in sorted(kinds.items(), key=lambda kv: -len(kv[1])):
            print()
            print("%s (%d): text | expected | vyr" % (kind, len(items)))
            for row, got in items:
                print("  %r | %s | %s" % (row["text"], row["amount"], "-" if got is None else format(got, "f")))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(per_row, f, indent=1, ensure_ascii=False)
            f.write("\n")


if __name__ == "__main__":
    main()
