#!/usr/bin/env python3
"""Corpus pages re-encoded into their shops' legacy charsets, packed into a WARC.

For the charset differential test: every page of ../shared/corpus that is
valid UTF-8 is re-encoded into the charset a shop of its country would serve
(windows-1251 for .ru/.by/.kz, Big5 for .tw, EUC-KR for .kr, ISO-8859-16 for
.ro, windows-1250 for central Europe, windows-1252 under the label iso-8859-1
for western Europe and the Americas, ...). The charset is declared in turn in
the HTTP header, in a <meta> within the first 1,024 bytes, in both, or by a
byte-order mark (UTF-8 with a BOM, under a header that names another
charset, which the BOM overrides). A character the charset lacks is written
as a legacy page writes it: a \\u escape inside a <script> (JSON and script
strings read it back as the same character) and a numeric character
reference elsewhere. Read back through the charset sniffing, each page must
give the graph its UTF-8 original gives as a (url, html) item.

    python3 tests/python/charset_warc.py OUT.warc.gz [--corpus ../shared/corpus]

prints one JSON line per page: url, charset label, how it is declared.
"""
import argparse
import bisect
import codecs
import glob
import json
import os
import re
import sys
import zlib

# Country code (last label of the host) -> (label declared, Python codec).
# The codecs are the Encoding Standard's decoders where Python's differ:
# cp932 for Shift_JIS, cp949 for EUC-KR, big5hkscs for Big5.
COUNTRY_CHARSETS = {
    "ru": ("windows-1251", "cp1251"), "by": ("cp1251", "cp1251"), "kz": ("windows-1251", "cp1251"),
    "tw": ("big5", "big5hkscs"), "kr": ("euc-kr", "cp949"), "jp": ("shift_jis", "cp932"),
    "cn": ("gb2312", "gbk"), "ro": ("iso-8859-16", "iso8859_16"),
    "sk": ("windows-1250", "cp1250"), "si": ("windows-1250", "cp1250"), "hr": ("windows-1250", "cp1250"),
    "pl": ("windows-1250", "cp1250"), "ee": ("windows-1257", "cp1257"), "il": ("windows-1255", "cp1255"),
    "sa": ("windows-1256", "cp1256"), "pk": ("windows-1256", "cp1256"),
}
WESTERN = ("iso-8859-1", "cp1252")  # the Encoding Standard reads iso-8859-1 as windows-1252
MODES = ("header", "meta", "both", "bom")
META_CHARSET = re.compile(r"(<meta[^>]{0,300}?charset\s*=\s*[\"']?\s*)([A-Za-z0-9_.:\-]+)", re.I)


def page_url(folder, name):
    """A stable url per page; the shop's host where the file name gives it."""
    stem = os.path.splitext(name)[0]
    if "__" in stem:
        host = stem.split("__")[0].replace("-", ".")
        return "https://%s/%s" % (host, stem.split("__")[1])
    return "https://%s.example/%s" % (folder, stem)


def declare_in_meta(html, label):
    """The page with every <meta> charset naming `label`, and one within the
    first 1,024 characters (after the <head> tag, else at the start)."""
    html = META_CHARSET.sub(lambda m: m.group(1) + label, html)
    first = META_CHARSET.search(html[:1024])
    if first and first.end() < 1000:
        return html
    tag = '<meta charset="%s">' % label
    head = re.search(r"<head[^>]*>", html[:900], re.I)
    at = head.end() if head else 0
    return html[:at] + tag + html[at:]


SCRIPT = re.compile(r"<script\b[^>]*>.*?</script\s*>", re.I | re.S)
_script_spans = []


def _escape_unencodable(err):
    """Codec error handler: \\u escapes inside scripts, &#N; elsewhere."""
    at = bisect.bisect_right(_script_spans, (err.start, float("inf"))) - 1
    in_script = at >= 0 and _script_spans[at][0] <= err.start < _script_spans[at][1]
    out = []
    for ch in err.object[err.start:err.end]:
        cp = ord(ch)
        if not in_script:
            out.append("&#%d;" % cp)
        elif cp > 0xFFFF:
            cp -= 0x10000
            out.append("\\u%04x\\u%04x" % (0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF)))
        else:
            out.append("\\u%04x" % cp)
    return "".join(out), err.end


codecs.register_error("charset_warc_escape", _escape_unencodable)


def encode_like_a_legacy_page(text, codec):
    """`text` in `codec`, and how many characters had to be escaped."""
    try:
        return text.encode(codec), 0
    except UnicodeEncodeError:
        pass
    _script_spans[:] = [m.span() for m in SCRIPT.finditer(text)]
    body = text.encode(codec, errors="charset_warc_escape")
    return body, sum(1 for ch in text if not _encodable(ch, codec))


def _encodable(ch, codec):
    try:
        ch.encode(codec)
        return True
    except UnicodeEncodeError:
        return False


def make_pages(corpus):
    pages = []
    files = sorted(glob.glob(os.path.join(corpus, "**", "*.htm*"), recursive=True))
    for i, path in enumerate(files):
        with open(path, "rb") as f:
            raw = f.read()
        try:
            html = raw.decode("utf-8")
        except UnicodeDecodeError:
            continue  # not a UTF-8 original to compare with
        if html.startswith("\ufeff"):
            html = html[1:]
        folder, name = os.path.basename(os.path.dirname(path)), os.path.basename(path)
        url = page_url(folder, name)
        country = url.split("/")[2].rsplit(".", 1)[-1]
        label, codec = COUNTRY_CHARSETS.get(country, WESTERN)
        mode = MODES[i % len(MODES)]
        content_type = "text/html"
        escaped = 0
        if mode == "bom":
            # UTF-16 where the page's index is odd, UTF-8 where even: both BOMs.
            if (i // len(MODES)) % 2:
                body, label = b"\xff\xfe" + html.encode("utf-16-le"), "utf-16le (BOM)"
            else:
                body, label = b"\xef\xbb\xbf" + html.encode("utf-8"), "utf-8 (BOM)"
            content_type = "text/html; charset=iso-8859-1"
        else:
            text = declare_in_meta(html, label) if mode in ("meta", "both") else html
            body, escaped = encode_like_a_legacy_page(text, codec)
            if mode in ("header", "both"):
                content_type = "text/html; charset=" + label
        pages.append({"url": url, "html": html, "label": label, "mode": mode, "body": body,
                      "content_type": content_type, "escaped": escaped})
    return pages


def warc_record(rtype, uri, block, content_type):
    head = ("WARC/1.0\r\nWARC-Type: %s\r\nWARC-Record-ID: <urn:uuid:00000000-0000-0000-0000-%012d>\r\n"
            "WARC-Date: 2024-05-01T00:00:00Z\r\nWARC-Target-URI: %s\r\nContent-Type: %s\r\n"
            "Content-Length: %d\r\n\r\n" % (rtype, warc_record.n, uri, content_type, len(block)))
    warc_record.n += 1
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    return c.compress(head.encode() + block + b"\r\n\r\n") + c.flush()


warc_record.n = 0


def write_warc(pages, out_path):
    with open(out_path, "wb") as out:
        out.write(warc_record("warcinfo", "", b"software: charset_warc.py\r\n", "application/warc-fields"))
        for p in pages:
            path = "/" + p["url"].split("/", 3)[3]
            out.write(warc_record("request", p["url"], ("GET %s HTTP/1.1\r\n\r\n" % path).encode(),
                                  "application/http; msgtype=request"))
            http = ("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
                    % (p["content_type"], len(p["body"]))).encode() + p["body"]
            out.write(warc_record("response", p["url"], http, "application/http; msgtype=response"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--corpus", default=os.path.join(here, "..", "..", "..", "shared", "corpus"))
    a = ap.parse_args()
    pages = make_pages(a.corpus)
    write_warc(pages, a.out)
    for p in pages:
        print(json.dumps({"url": p["url"], "charset": p["label"], "declared": p["mode"], "escaped": p["escaped"]}))


if __name__ == "__main__":
    sys.exit(main())
