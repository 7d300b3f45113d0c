# Type stubs for the `vyr` extension module, read by mypy and editors.
from typing import Dict, List, Sequence, Tuple, TypedDict, Union

__all__ = ["build_graph", "build_graph_from_dir", "merge_graph", "query", "__version__"]

__version__: str

class InternalFault(BaseException):
    """A broken internal invariant inside vyr; not an ordinary error."""

class NodeRef(TypedDict):
    """A node returned by a query: `RETURN p` gives one of these."""

    idx: int
    kind: str
    name: str

# A value in a query row: null, bool, int, float, str, a node, or a list of these.
Value = Union[None, bool, int, float, str, NodeRef, List["Value"]]
Row = Dict[str, Value]

def build_graph(pages: Sequence[str], out_path: str) -> int:
    """Build a graph file from HTML texts; returns the bytes written."""

def build_graph_from_dir(html_dir: str, out_path: str) -> Tuple[int, int]:
    """Build a graph file from the *.html/*.htm files directly in `html_dir`;
    returns (files found, bytes written)."""

def merge_graph(existing_path: str, pages: Sequence[str], removed_urls: Sequence[str], out_path: str) -> int:
    """Fold re-crawled pages into a graph file and drop products by URL;
    returns the bytes written."""

def query(graph_path: str, cypher_query: str) -> List[Row]:
    """Run a read-only Cypher query; one dict per row, keyed by column name."""
