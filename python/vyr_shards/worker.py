"""The tasks that run on the workers: build or merge one shard, query shards.

They import vyr only. A build or merge writes its shard through vyr (a
temporary file renamed into place), then a small record beside it naming a
digest of its inputs; a rerun with the same inputs finds that record and
returns it instead of building again, so rerunning a job that failed half way
only redoes the shards that had not finished.
"""
import collections
import hashlib
import json
import os
import shutil
import threading
from typing import Callable, List, Sequence, Tuple, Union

import vyr

# A page is HTML, or a (url, html) pair whose url is the page's address where
# the page states none (and so the key a later removal matches). HTML is a str,
# or bytes where this vyr decodes them; vyr itself judges the html's type.
Page = Union[str, bytes, Tuple[str, Union[str, bytes]]]
# A site's pages: a folder of *.html files, one archive file (WARC or ARC), a
# sequence of pages, or a function called on the worker that returns one.
PageSource = Union[str, os.PathLike, Sequence[Page], Callable[[], Sequence[Page]]]

ARCHIVE_SUFFIXES = (".warc", ".warc.gz", ".arc", ".arc.gz")

_PRODUCTS = "MATCH (p:Product) RETURN count(*) AS n"


def _is_path_source(source) -> bool:
    return isinstance(source, (str, os.PathLike))


def is_archive(source) -> bool:
    """Whether a path source names an archive file rather than a folder (by its name, as vyr build does)."""
    return _is_path_source(source) and os.fspath(source).lower().endswith(ARCHIVE_SUFFIXES)


def _html_files(folder) -> List[str]:
    # The same selection as build_graph_from_dir: extension html or htm, case-sensitive.
    names = []
    for name in os.listdir(folder):
        stem, dot, ext = name.rpartition(".")
        if dot and stem and ext in ("html", "htm"):
            names.append(name)
    return [os.path.join(folder, n) for n in sorted(names)]


def _require_archives(path) -> None:
    # archive_pages comes with the file build's reading of archives; without
    # it an archive would be skipped as an unknown file, its pages lost.
    if not hasattr(vyr, "archive_pages"):
        raise RuntimeError("{}: this vyr module cannot read archive files (it has no archive_pages)".format(
            os.fspath(path)))


def _archive_pages(path) -> List[Page]:
    _require_archives(path)
    return [(url, html) for url, html in vyr.archive_pages(os.fspath(path))]


def _checked_page(page) -> Page:
    # Pairs may arrive as lists (JSON, a Dask serialiser); vyr takes tuples.
    if isinstance(page, (tuple, list)):
        if len(page) != 2 or not isinstance(page[0], str):
            raise TypeError("a page pair must be (url, html) with a str url, got {!r}".format(
                tuple(type(x).__name__ for x in page)))
        return (page[0], page[1])
    if not isinstance(page, (str, bytes)):
        raise TypeError("a page must be HTML (str or bytes) or a (url, html) pair, got {}".format(
            type(page).__name__))
    return page


def _load_pages(source) -> List[Page]:
    if is_archive(source):
        return _archive_pages(source)
    if _is_path_source(source):
        pages = []
        for path in _html_files(source):
            with open(path, "rb") as f:
                pages.append(f.read().decode("utf-8", errors="replace"))
        return pages
    if callable(source):
        source = source()
    return [_checked_page(p) for p in source]


def _page_digest(site: str, page: Page) -> bytes:
    url, html = page if isinstance(page, tuple) else (None, page)
    body = hashlib.blake2b(html.encode("utf-8", "replace") if isinstance(html, str) else bytes(html)).digest()
    if url is None:  # as records written before pairs were taken read it, so those shards stay finished
        return site.encode() + b"\0" + body
    # A url changes what the page yields (its products' address), so it is part of the input.
    return b"\1" + site.encode() + b"\0" + url.encode("utf-8", "replace") + b"\0" + body


def _record_path(out_path: str) -> str:
    return out_path + ".json"


def _finished(out_path: str, digest: str):
    try:
        with open(_record_path(out_path)) as f:
            record = json.load(f)
    except (OSError, ValueError):
        return None
    if record.get("digest") == digest and os.path.isfile(out_path):
        return record
    return None


def _write_record(out_path: str, record: dict) -> None:
    tmp = _record_path(out_path) + ".tmp"
    with open(tmp, "w") as f:
        json.dump(record, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, _record_path(out_path))


def _count_products(path: str) -> int:
    rows = vyr.query(path, _PRODUCTS)
    return rows[0]["n"] if rows else 0


def _file_listing(sources: List[Tuple[str, PageSource]], h) -> List[str]:
    """The page files of sources that are all paths: each folder's *.html files, each archive file itself."""
    listing = []
    for site, source in sources:
        if is_archive(source):
            _require_archives(source)
            paths = [os.fspath(source)]
        else:
            paths = _html_files(source)
        for path in paths:
            st = os.stat(path)
            listing.append(path)
            h.update("{}\0{}\0{}\0{}\0".format(site, path, st.st_size, st.st_mtime_ns).encode())
    return listing


def _from_files(build, listing: List[str], staging: str):
    """Runs `build(paths)` over links to `listing` named so that the byte
    order of their paths, the order vyr folds files in, is the listing's."""
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    try:
        links = []
        for k, path in enumerate(listing):
            links.append(os.path.join(staging, "{:08d}-{}".format(k, os.path.basename(path))))
            os.symlink(os.path.abspath(path), links[-1])
        return build(links)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def build_shard(sources: List[Tuple[str, PageSource]], out_path: str) -> dict:
    """Builds one shard from its sites' pages, in the order of `sources`.

    When every source is a folder or an archive file the build is vyr's file
    build over them, so memory stays bounded by a few pages; otherwise the
    pages (HTML and (url, html) pairs, an archive's records as pairs) are
    gathered in memory for build_graph.
    """
    h = hashlib.blake2b(b"build", digest_size=16)
    # A shard the hash gave no site has nothing to list: it is an empty page batch.
    files_only = bool(sources) and all(_is_path_source(s) for _, s in sources)
    if files_only:
        listing = _file_listing(sources, h)
    else:
        pages = []
        for site, source in sources:
            for page in _load_pages(source):
                pages.append(page)
                h.update(_page_digest(site, page))
    digest = h.hexdigest()
    done = _finished(out_path, digest)
    if done is not None:
        return done
    os.makedirs(os.path.dirname(out_path) or ".", exist_ok=True)
    if files_only:
        summary = _from_files(lambda paths: vyr.build_graph_from_files(paths, out_path), listing,
                              out_path + ".pages")
        n_pages, n_bytes = summary.pages_read, summary.bytes_written
    else:
        n_bytes = vyr.build_graph(pages, out_path)
        n_pages = len(pages)
    record = {"path": out_path, "bytes": n_bytes, "pages": n_pages,
              "products": _count_products(out_path), "digest": digest}
    _write_record(out_path, record)
    return record


def merge_shard(existing_path: str, sources: List[Tuple[str, PageSource]], removed_urls: List[str],
                out_path: str, pages_before: int) -> dict:
    """Folds changed pages into a shard and drops removed URLs, into a new file.

    Sources that are all folders or archive files go through vyr's file merge,
    as in build_shard. A removed URL matches a product's url, which for a page
    given as a (url, html) pair is that url unless the page states its own."""
    h = hashlib.blake2b(b"merge", digest_size=16)
    h.update(existing_path.encode() + b"\0")
    # A shard the hash gave no site has nothing to list: it is an empty page batch.
    files_only = bool(sources) and all(_is_path_source(s) for _, s in sources)
    if files_only:
        listing = _file_listing(sources, h)
    else:
        pages = []
        for site, source in sources:
            for page in _load_pages(source):
                pages.append(page)
                h.update(_page_digest(site, page))
    for url in removed_urls:
        h.update(b"-" + url.encode() + b"\0")
    digest = h.hexdigest()
    done = _finished(out_path, digest)
    if done is not None:
        return done
    if files_only:
        summary = _from_files(lambda paths: vyr.merge_graph_from_files(existing_path, paths, list(removed_urls),
                                                                       out_path),
                              listing, out_path + ".pages")
        n_pages, n_bytes = summary.pages_read, summary.bytes_written
    else:
        n_bytes = vyr.merge_graph(existing_path, pages, list(removed_urls), out_path)
        n_pages = len(pages)
    record = {"path": out_path, "bytes": n_bytes, "pages": pages_before + n_pages,
              "products": _count_products(out_path), "digest": digest}
    _write_record(out_path, record)
    return record


def remove_files(paths: List[str]) -> None:
    for path in paths:
        for p in (path, _record_path(path)):
            try:
                os.remove(p)
            except OSError:
                pass


# Shard files are never rewritten in place (each job writes new names), so a
# path with the same inode, size and time is the same graph and an open Graph
# stays good for it.
_GRAPHS_MAX = 16
_graphs: "collections.OrderedDict" = collections.OrderedDict()
_graphs_lock = threading.Lock()


def _warm_graph(path: str):
    st = os.stat(path)
    key = (path, st.st_ino, st.st_size, st.st_mtime_ns)
    with _graphs_lock:
        g = _graphs.get(key)
        if g is not None:
            _graphs.move_to_end(key)
            return g
    g = vyr.open(path)
    with _graphs_lock:
        _graphs[key] = g
        while len(_graphs) > _GRAPHS_MAX:
            _graphs.popitem(last=False)
    return g


def run_queries(path: str, texts: List[str]) -> List[List[dict]]:
    """The rows of each query on one shard file; a warm Graph where vyr has one."""
    if hasattr(vyr, "open"):
        g = _warm_graph(path)
        return [g.query(t) for t in texts]
    return [vyr.query(path, t) for t in texts]
