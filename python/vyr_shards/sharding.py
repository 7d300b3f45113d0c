"""Which shard a page belongs to.

A shard holds whole shops: every page of a site, and every later upsert and
removal of its pages, lands in the same shard, so a product is never split
across two graph files. The assignment is a fixed function of the site name,
written out so that a crawler in another language can compute it:

    site  = the URL's host, lower-cased, without port and without a leading "www."
            (or, for a crawl stored as one folder per shop, the folder's name)
    shard = CRC-32 (ISO-HDLC, as zlib.crc32) of the site's UTF-8 bytes, modulo the shard count
"""
from typing import Any, Dict, Iterable, List, Tuple
from urllib.parse import urlsplit
import zlib


def site_of(url: str) -> str:
    """The site key of a page URL: "https://WWW.Shop.example:8443/p/1" gives "shop.example"."""
    host = urlsplit(url.strip()).hostname or ""
    if host.startswith("www."):
        host = host[4:]
    return host


def shard_of(site: str, n_shards: int) -> int:
    """The shard of a site key (see `site_of`), in 0 .. n_shards - 1."""
    if n_shards < 1:
        raise ValueError("n_shards must be at least 1, got {}".format(n_shards))
    return zlib.crc32(site.encode("utf-8")) % n_shards


def group_by_site(pages: Iterable[Tuple[str, Any]]) -> Dict[str, List[Tuple[str, Any]]]:
    """{site: [(url, html), ...]} from (url, html) pairs, each site's pages in
    the order given. The pairs stay whole: the url is the page's address when
    the page states none, and the key its removal is matched by."""
    out: Dict[str, List[Tuple[str, Any]]] = {}
    for url, html in pages:
        out.setdefault(site_of(url), []).append((url, html))
    return out
