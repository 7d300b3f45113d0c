// Loads one graph into an in-memory Kuzu database and runs a batch of queries
// on it, for the differential query tests (cypher_oracle.py).
//
//   node kuzu_runner.js < requests.jsonl > answers.jsonl
//
// The first input line is the graph: {"nodes": {label: {"columns": [[name, type]...],
// "rows": [[value...]...]}} (INT64 and DOUBLE values as text), "rels": {type: {"pairs": [[from, to]...], "edges": [[from
// label, from idx, to label, to idx]...]}}}. Every further line is a query text; each gets
// one answer line, {"columns", "types", "rows"} or {"error"}, in input order.
//
// Kuzu hands INT64 values over as JavaScript numbers, which hold 53 bits, so the query
// side casts every INT64 column it must read exactly to STRING (see cypher_oracle.py);
// INT128 sums arrive as BigInt and go out as {"$int": "digits"}, -0.0 as {"$float": "-0.0"}.
"use strict";
const readline = require("readline");
const kuzu = require("kuzu");


function toWire(key, v) {
  if (typeof v === "bigint") return { $int: v.toString() };
  if (typeof v === "number" && Object.is(v, -0)) return { $float: "-0.0" };
  if (typeof v === "number" && !Number.isFinite(v)) return { $float: String(v) };
  return v;
}

function q(name) { return "`" + name + "`"; }

async function load(conn, graph) {
  for (const [label, table] of Object.entries(graph.nodes)) {
    const cols = table.columns.map(([n, t]) => `${q(n)} ${t}`).join(", ");
    await conn.query(`CREATE NODE TABLE ${q(label)}(${cols}, PRIMARY KEY(vyr_idx))`);
    const names = table.columns.map(([n]) => n);
    // Numbers arrive as text and are cast by Kuzu: a JavaScript number would
    // round integers past 2^53 and bind -0.0 as the integer 0, and a BigInt
    // of 0 reaches Kuzu 0.11.3 as garbage.
    const value = (n, i) => {
      const t = table.columns[i][1];
      return t === "INT64" || t === "DOUBLE" ? `CAST($p${i} AS ${t})` : `$p${i}`;
    };
    const ps = await conn.prepare(
      `CREATE (:${q(label)} {${names.map((n, i) => `${q(n)}: ${value(n, i)}`).join(", ")}})`);
    if (!ps.isSuccess()) throw new Error(ps.getErrorMessage());
    for (const row of table.rows) {
      const params = {};
      row.forEach((v, i) => { params["p" + i] = v; });
      (await conn.execute(ps, params)).close();
    }
  }
  for (const [type, rel] of Object.entries(graph.rels)) {
    const pairs = rel.pairs.map(([a, b]) => `FROM ${q(a)} TO ${q(b)}`).join(", ");
    await conn.query(`CREATE REL TABLE ${q(type)}(${pairs})`);
    const prepared = {};
    for (const [fl, fi, tl, ti] of rel.edges) {
      const key = fl + "\u0000" + tl;
      if (!prepared[key]) {
        prepared[key] = await conn.prepare(
          `MATCH (a:${q(fl)} {vyr_idx: $a}), (b:${q(tl)} {vyr_idx: $b}) CREATE (a)-[:${q(type)}]->(b)`);
      }
      (await conn.execute(prepared[key], { a: fi, b: ti })).close();
    }
  }
}

async function answer(conn, text) {
  try {
    const r = await conn.query(text);
    const columns = await r.getColumnNames();
    const types = await r.getColumnDataTypes();
    const rows = r.getAllSync().map((o) => columns.map((c) => o[c]));
    r.close();
    return { columns, types, rows };
  } catch (e) {
    return { error: String(e && e.message || e) };
  }
}

(async () => {
  const db = new kuzu.Database(":memory:");
  const conn = new kuzu.Connection(db, 1);
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  let loaded = false;
  for await (const line of lines) {
    if (!loaded) {
      await load(conn, JSON.parse(line));
      loaded = true;
      continue;
    }
    process.stdout.write(JSON.stringify(await answer(conn, JSON.parse(line)), toWire) + "\n");
  }
})().catch((e) => { console.error("kuzu_runner: " + (e && e.stack || e)); process.exit(1); });
