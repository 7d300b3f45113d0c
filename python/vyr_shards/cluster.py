"""Shard jobs on a Dask cluster: build, update and query.

Dask is imported inside these functions only; `import vyr_shards` does not
need it.

The manifest (JSON, written by the client: temporary file, fsync, rename) is
the only thing that makes a job's result visible. Every job writes its shard
files under new names (one generation number per job), so while a job runs,
and after it fails, the previous manifest and every file it names stay as
they were. A job that failed is finished by running it again: shards that were
done already are recognised from the record beside each file.

Locality. With `locality="shared"` the output folder is on a file system every
worker sees (NFS, a cluster file system, or one machine); any worker may query
any shard, and each shard is sent to the same worker every time so that its
open Graph stays warm. With `locality="local"` each shard is written to the
output folder on the local disk of the worker that built it; the manifest
records that worker's host, and every later update and query of the shard is
pinned to a worker on that host.
"""
import json
import os
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Union
from urllib.parse import urlsplit

from . import worker
from .combine import plan_query
from .sharding import group_by_site, shard_of, site_of

MANIFEST_FORMAT = 1
LOCALITIES = ("shared", "local")


class ShardJobError(RuntimeError):
    """Some shards of a build or update failed; the previous manifest is untouched."""

    def __init__(self, failed: Dict[int, BaseException]):
        self.failed = failed
        first = min(failed)
        super().__init__("{} shard(s) failed ({}); the previous manifest is unchanged, run the job "
                         "again to finish it. Shard {}: {}: {}".format(
                             len(failed), ", ".join(str(s) for s in sorted(failed)), first,
                             type(failed[first]).__name__, failed[first]))


def load_manifest(path: str) -> dict:
    with open(path) as f:
        manifest = json.load(f)
    if manifest.get("format") != MANIFEST_FORMAT:
        raise ValueError("{}: not a shard manifest of format {}".format(path, MANIFEST_FORMAT))
    return manifest


def _write_manifest(path: str, manifest: dict) -> None:
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)  # the rename itself survives a crash
    finally:
        os.close(fd)


def _workers(client) -> List[str]:
    addresses = sorted(client.scheduler_info()["workers"])
    if not addresses:
        raise RuntimeError("the Dask cluster has no workers")
    return addresses


def _host(address: str) -> str:
    return urlsplit(address).hostname or address


def _placement(shard: dict, addresses: List[str]) -> dict:
    """Where a task on an existing shard may run: its host's workers for a
    worker-local file, else preferably the same worker every time."""
    host = shard.get("host")
    if host:
        if host not in {_host(a) for a in addresses}:
            # Dask would hold the task until such a worker joins; say so instead.
            raise RuntimeError("shard {} is stored on host {}, where this cluster has no worker"
                               .format(shard["shard"], host))
        return {"workers": [host], "allow_other_workers": False}
    return {"workers": [addresses[shard["shard"] % len(addresses)]], "allow_other_workers": True}


def _run(client, calls: Mapping[int, tuple]) -> Dict[int, dict]:
    """Submits one task per shard and waits for all of them, failed or not."""
    from distributed import wait

    futures = {}
    for shard, (fn, args, placement) in calls.items():
        futures[shard] = client.submit(fn, *args, pure=False, retries=0, **placement)
    wait(list(futures.values()))
    results, failed = {}, {}
    for shard, fut in futures.items():
        if fut.status == "finished":
            results[shard] = fut.result()
        else:
            try:
                failed[shard] = fut.exception()
            except Exception as e:  # noqa: BLE001 - a cancelled future has no exception to give
                failed[shard] = e
    if failed:
        raise ShardJobError(failed)
    return results


def _shard_path(out_dir: str, shard: int, generation: int) -> str:
    return os.path.join(out_dir, "shard-{:04d}.g{}.bin".format(shard, generation))


def _retire(client, manifest: dict, previous: Optional[dict]) -> None:
    """Removes the files the manifest before the previous one named and no one names now."""
    if not previous:
        return
    live = {s["path"] for s in manifest["shards"]} | {s["path"] for s in previous["shards"]}
    stale = [s for s in previous.get("retired", []) if s["path"] not in live]
    by_host: Dict[str, List[str]] = {}
    hosts = {_host(a) for a in _workers(client)}
    for s in stale:
        host = s.get("host") or ""
        if not host or host in hosts:  # a task for a host without workers would wait forever
            by_host.setdefault(host, []).append(s["path"])
    futures = [client.submit(worker.remove_files, paths, pure=False,
                             **({"workers": [h], "allow_other_workers": False} if h else {}))
               for h, paths in by_host.items()]
    try:
        client.gather(futures)
    except Exception:  # noqa: BLE001 - a file left behind is only disk space
        pass


def _sites(pages) -> Mapping[str, "worker.PageSource"]:
    """A mapping of sites as given, or (url, html) pairs grouped by their url's site."""
    if pages is None:
        return {}
    if isinstance(pages, Mapping):
        return pages
    return group_by_site(pages)


def build_shards(client, sites: Union[Mapping[str, "worker.PageSource"], Iterable[tuple]], out_dir: str, *,
                 n_shards: int = 8, manifest: Optional[str] = None, locality: str = "shared") -> dict:
    """Builds one graph file per shard on the cluster and writes the manifest.

    `sites` maps a site key (see `site_of`) to its pages: a folder of *.html
    files, an archive file (.warc, .warc.gz, .arc, .arc.gz), a sequence of
    HTML strings or (url, html) pairs, or a function called on the worker that
    returns such a sequence; or it is an iterable of (url, html) pairs, each
    going to the site of its url. Sites go to shards by `shard_of`; within a
    shard they are built in sorted order. Returns the manifest, also written
    to `manifest` (default: out_dir/manifest.json).
    """
    sites = _sites(sites)
    if locality not in LOCALITIES:
        raise ValueError("locality must be one of {}, got {!r}".format(LOCALITIES, locality))
    out_dir = os.path.abspath(out_dir)
    manifest_path = manifest or os.path.join(out_dir, "manifest.json")
    previous = load_manifest(manifest_path) if os.path.exists(manifest_path) else None
    generation = previous["generation"] + 1 if previous else 1
    by_shard: Dict[int, list] = {s: [] for s in range(n_shards)}
    for site in sorted(sites):
        by_shard[shard_of(site, n_shards)].append((site, sites[site]))
    addresses = _workers(client)
    hosts = sorted({_host(a) for a in addresses})
    calls: Dict[int, tuple] = {}
    for shard, sources in by_shard.items():
        placement: Dict[str, Any]
        if locality == "local":
            placement = {"workers": [hosts[shard % len(hosts)]], "allow_other_workers": False}
        else:
            placement = _placement({"shard": shard}, addresses)
        calls[shard] = (worker.build_shard, (sources, _shard_path(out_dir, shard, generation)), placement)
    results = _run(client, calls)
    shards = []
    for shard in range(n_shards):
        r = dict(results[shard], shard=shard, sites=[site for site, _ in by_shard[shard]])
        r.pop("digest", None)
        if locality == "local":
            r["host"] = calls[shard][2]["workers"][0]
        shards.append(r)
    new = {"format": MANIFEST_FORMAT, "generation": generation, "n_shards": n_shards,
           "locality": locality, "shards": shards,
           "retired": previous["shards"] if previous else []}
    _write_manifest(manifest_path, new)
    _retire(client, new, previous)
    return new


def update_shards(client, manifest: str,
                  changed: Union[Mapping[str, "worker.PageSource"], Iterable[tuple], None] = None,
                  removed_urls: Union[Iterable[str], Mapping[str, Iterable[str]]] = ()) -> dict:
    """Merges re-crawled pages and removals into the shards they belong to.

    `changed` maps site keys to pages as for `build_shards`, or is an iterable
    of (url, html) pairs, each sent to the shard of its url's site; a product
    of a page given as a pair has that url unless the page states its own.
    `removed_urls` is either a mapping of site keys to product URLs or a plain
    list of URLs, each sent to the shard of its own host. Only shards with
    changes get a new file; the others keep theirs. Returns the new manifest,
    written over `manifest`.
    """
    previous = load_manifest(manifest)
    n_shards, generation = previous["n_shards"], previous["generation"] + 1
    sources: Dict[int, list] = {}
    changed = _sites(changed)
    for site in sorted(changed):
        sources.setdefault(shard_of(site, n_shards), []).append((site, changed[site]))
    removed: Dict[int, List[str]] = {}
    if isinstance(removed_urls, Mapping):
        for site in sorted(removed_urls):
            removed.setdefault(shard_of(site, n_shards), []).extend(removed_urls[site])
    else:
        for url in removed_urls:
            removed.setdefault(shard_of(site_of(url), n_shards), []).append(url)
    by_index = {s["shard"]: s for s in previous["shards"]}
    addresses = _workers(client)
    calls = {}
    for shard in sorted(set(sources) | set(removed)):
        old = by_index[shard]
        out_dir = os.path.dirname(old["path"])
        placement = _placement(old, addresses)
        calls[shard] = (worker.merge_shard,
                        (old["path"], sources.get(shard, []), removed.get(shard, []),
                         _shard_path(out_dir, shard, generation), old["pages"]),
                        placement)
    results = _run(client, calls)
    shards = []
    for old in previous["shards"]:
        s = old["shard"]
        if s in results:
            r = dict(old, **results[s])
            r.pop("digest", None)
            r["sites"] = sorted(set(old["sites"]) | {site for site, _ in sources.get(s, [])})
            shards.append(r)
        else:
            shards.append(old)
    new = dict(previous, generation=generation, shards=shards,
               retired=[old for old in previous["shards"] if old["shard"] in results])
    _write_manifest(manifest, new)
    _retire(client, new, previous)
    return new


def query_shards(client, manifest: Union[str, dict], cypher_query: str) -> List[dict]:
    """Runs a query on every shard on the workers and combines the rows as one
    graph of all shards would return them; raises NotCombinable for a query
    whose rows cannot be combined exactly."""
    if isinstance(manifest, str):
        manifest = load_manifest(manifest)
    shards = sorted(manifest["shards"], key=lambda s: s["shard"])
    plan = plan_query(cypher_query, len(shards))
    addresses = _workers(client)
    placements = [_placement(s, addresses) for s in shards]
    futures = [client.submit(worker.run_queries, s["path"], plan.shard_queries, pure=False, **placement)
               for s, placement in zip(shards, placements)]
    return plan.combine(client.gather(futures))


def query_files(paths: Sequence[str], cypher_query: str) -> List[dict]:
    """The same combination over local shard files, in this process, in order."""
    plan = plan_query(cypher_query, len(paths))
    return plan.combine([worker.run_queries(p, plan.shard_queries) for p in paths])
