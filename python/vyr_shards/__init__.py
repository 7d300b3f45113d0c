"""Graphs past one machine: shards built, updated and queried on a Dask cluster.

Pages are grouped by site into shards (`site_of`, `shard_of`); `build_shards`
and `update_shards` build and merge one graph file per shard on the workers
and record them in a manifest; `query_shards` runs a query on every shard and
combines the rows as one graph of all the shards would return them, or raises
`NotCombinable` when no exact combination exists. `query_files` does the same
over local files without a cluster.

Dask is imported only when a cluster function runs.
"""
from .cluster import (ShardJobError, build_shards, load_manifest, query_files, query_shards,
                      update_shards)
from .combine import NotCombinable, plan_query
from .sharding import group_by_site, shard_of, site_of

__all__ = ["site_of", "shard_of", "group_by_site", "build_shards", "update_shards", "query_shards",
           "query_files", "load_manifest", "plan_query", "NotCombinable", "ShardJobError"]
