# Type stubs for the `vyr` extension module, read by mypy and editors.
from types import TracebackType
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Type, TypedDict, Union, final

__all__ = ["build_graph", "build_graph_from_dir", "merge_graph", "query", "__version__"]

__version__: str

class InternalFault(BaseException):
    """A broken internal invariant inside vyr; not an ordinary error."""

class NodeRef(TypedDict):
    """A node returned by a query: `RETURN p` gives one of these."""

    idx: int
    kind: str
    name: str

class RelRef(TypedDict):
    """A relationship returned by a query (`MATCH (p)-[r]->(x) RETURN r`): its
    type and the `idx` of the nodes it leads from and to."""

    type: str
    start: int
    end: int

# A value in a query row: null, bool, int, float, str, a node, or a list of these.
# Queries of the general forms may also return a RelRef and maps (`RETURN
# p {.name}`, `properties(p)`: plain dicts keyed by their keys); they stay out
# of this union so that code narrowing a node with isinstance(v, dict) keeps
# type-checking.
Value = Union[None, bool, int, float, str, NodeRef, List["Value"]]
Row = Dict[str, Value]

# A page: its HTML, or (url, html) with the address the crawler fetched it from.
# HTML as bytes is decoded with the charset a browser would choose.
Page = Union[str, bytes, Tuple[str, str], Tuple[str, bytes]]

# A query parameter's value: data, never query text.
Scalar = Union[None, bool, int, float, str]
Parameter = Union[Scalar, List[Scalar]]

class Summary(TypedDict):
    file_bytes: int
    format_version: int
    nodes: Dict[str, int]
    edges: Dict[str, int]
    properties: Dict[str, Dict[str, int]]

class Stats(TypedDict):
    budget_bytes: int
    used_bytes: int
    caches: Dict[str, int]

class Graph:
    """A graph file mapped and validated once, queried many times; a snapshot."""

    @property
    def path(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    def query(self, cypher_query: str, parameters: Optional[Mapping[str, Parameter]] = None) -> List[Row]: ...
    def summary(self) -> Summary: ...
    def stats(self) -> Stats: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Graph": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...

def build_graph(pages: Sequence[Page], out_path: str) -> int:
    """Build a graph file from HTML texts; returns the bytes written."""

def build_graph_from_dir(html_dir: str, out_path: str) -> Tuple[int, int]:
    """Build a graph file from the *.html/*.htm files directly in `html_dir`,
    folded in byte order of their paths (as `vyr build` folds them);
    returns (files found, bytes written)."""

def merge_graph(existing_path: str, pages: Sequence[Page], removed_urls: Sequence[str], out_path: str) -> int:
    """Fold re-crawled pages into a graph file and drop products by URL;
    returns the bytes written."""

def query(graph_path: str, cypher_query: str) -> List[Row]:
    """Run a read-only Cypher query; one dict per row, keyed by column name."""

def _describe(query: str) -> Dict[str, Any]:
    """The engine's reading of a query, for vyr_shards (private)."""

@final
class BuildSummary(Tuple[Any, ...]):
    """What build_graph_from_files or merge_graph_from_files did."""

    @property
    def pages_found(self) -> int: ...
    @property
    def pages_read(self) -> int: ...
    @property
    def pages_with_products(self) -> int: ...
    @property
    def products(self) -> int: ...
    @property
    def offers(self) -> int: ...
    @property
    def skipped(self) -> Tuple[Tuple[str, str], ...]: ...
    @property
    def removed_matched(self) -> int: ...
    @property
    def unmatched_urls(self) -> List[str]: ...
    @property
    def bytes_written(self) -> int: ...
    @property
    def archive_pages(self) -> int: ...
    @property
    def skipped_records(self) -> Dict[str, int]: ...
    @property
    def damage(self) -> Tuple[Tuple[str, int, str], ...]: ...

def build_graph_from_files(
    paths: Sequence[str],
    out_path: str,
    *,
    recursive: bool = False,
    jobs: Optional[int] = None,
    strict: bool = False,
) -> BuildSummary:
    """Build a graph file from the pages among `paths` (folders, .html/.htm
    files, WARC/ARC files) as `vyr build` does: in parallel, in byte order of
    the paths."""

def merge_graph_from_files(
    graph_path: str,
    paths: Sequence[str],
    removed_urls: Sequence[str],
    out_path: str,
    *,
    recursive: bool = False,
    jobs: Optional[int] = None,
    strict: bool = False,
) -> BuildSummary:
    """Fold the pages among `paths` into a graph file and drop products by URL,
    as `vyr merge` does."""

def open(graph_path: str) -> Graph:
    """Map and validate a graph file once; returns a Graph to query many times."""

@final
class ArchivePages(Iterator[Tuple[str, str]]):
    """The (url, html) pages of one WARC or ARC file, read lazily."""

    def __iter__(self) -> "ArchivePages": ...
    def __next__(self) -> Tuple[str, str]: ...

def archive_pages(path: str, *, strict: bool = False) -> ArchivePages:
    """The HTML pages of a WARC or ARC file as (url, html) pairs, in file order."""
