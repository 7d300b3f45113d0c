"""Wrong uses that the stubs must make mypy reject (scripts/test.sh expects
one error per line marked below)."""
import vyr

vyr.build_graph("<html></html>", 3)  # error: out_path is not a str
n: str = vyr.build_graph_from_dir("pages", "g.bin")  # error: the result is a tuple
vyr.query("g.bin")  # error: missing cypher_query
vyr.build_graph_from_files(["pages"], "g.bin", True)  # error: recursive is keyword-only
