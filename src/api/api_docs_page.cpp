// The "/docs" page: one self-contained HTML file whose inline script fetches "/openapi.json" and
// renders its operations and schemas.
#include "api/api_description.h"

namespace corvane::api {
namespace {

// Every text taken from the document passes through esc before it joins the markup set as
// innerHTML. typeOf renders a schema on one line; for example,
// {"type":"integer","minimum":1,"maximum":500,"default":50} becomes "integer [≥ 1, ≤ 500] default
// 50", and a $ref becomes a link to its #schema-Name details element. schemaTree nests object
// properties two spaces deeper per level and marks properties outside required with "?". After
// rendering, a URL hash opens and scrolls to the element with that id. A failed fetch replaces the
// loading line with the error message.
constexpr const char* kDocsPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Corvane API</title>
<style>
body { font: 14px/1.45 system-ui, sans-serif; margin: 0; color: #1f2328; background: #f6f8fa; }
main { max-width: 1100px; margin: 0 auto; padding: 24px; }
h1 { margin: 0 0 4px; } h2 { margin-top: 32px; border-bottom: 1px solid #d0d7de; }
details { background: #fff; border: 1px solid #d0d7de; border-radius: 6px; margin: 8px 0; }
summary { cursor: pointer; padding: 8px 12px; display: flex; gap: 12px; align-items: baseline; }
.body { padding: 4px 16px 12px; border-top: 1px solid #d0d7de; }
.method { font: bold 12px monospace; color: #fff; padding: 2px 8px; border-radius: 4px; min-width: 52px;
  text-align: center; text-transform: uppercase; }
.get { background: #1f6feb; } .post { background: #1a7f37; } .put { background: #9a6700; }
.delete { background: #cf222e; }
code, .path { font-family: ui-monospace, monospace; }
table { border-collapse: collapse; width: 100%; margin: 6px 0; }
th, td { text-align: left; border-bottom: 1px solid #eaeef2; padding: 4px 8px; vertical-align: top; }
.schema { font-family: ui-monospace, monospace; font-size: 13px; white-space: pre-wrap; background: #f6f8fa;
  padding: 6px 8px; border-radius: 4px; margin: 4px 0; }
.muted { color: #656d76; } .error { color: #cf222e; }
</style>
</head>
<body>
<main id="app"><p class="muted">Loading /openapi.json …</p></main>
<script>
"use strict";
const esc = (text) => String(text).replace(/[&<>"']/g,
  (c) => ({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"}[c]));
const refName = (ref) => ref.split("/").pop();
function typeOf(schema) {
  if (!schema) return "any";
  if (schema.$ref) return `<a href="#schema-${esc(refName(schema.$ref))}">${esc(refName(schema.$ref))}</a>`;
  if (schema.allOf) return schema.allOf.map(typeOf).join(" & ") + (schema.nullable ? " | null" : "");
  let text = esc(schema.type || "any");
  if (schema.type === "array") text = "array of " + typeOf(schema.items);
  if (schema.format) text += ` (${esc(schema.format)})`;
  if (schema.enum) text += " one of " + schema.enum.map((v) => esc(JSON.stringify(v))).join(", ");
  const bounds = [];
  if (schema.minimum !== undefined) bounds.push("≥ " + schema.minimum);
  if (schema.maximum !== undefined) bounds.push("≤ " + schema.maximum);
  if (schema.pattern) bounds.push("pattern " + esc(schema.pattern));
  if (bounds.length) text += " [" + bounds.join(", ") + "]";
  if (schema.default !== undefined) text += " default " + esc(JSON.stringify(schema.default));
  if (schema.nullable) text += " | null";
  return text;
}
function schemaTree(schema, indent = "") {
  if (!schema || schema.type !== "object" || !schema.properties) return typeOf(schema);
  const required = new Set(schema.required || []);
  const lines = Object.entries(schema.properties).map(([name, member]) => {
    const note = member.description ? ` <span class="muted">— ${esc(member.description)}</span>` : "";
    const mark = required.has(name) ? "" : "?";
    return `${indent}  ${esc(name)}${mark}: ${schemaTree(member, indent + "  ")}${note}`;
  });
  return "{\n" + lines.join("\n") + `\n${indent}}`;
}
function contentBlock(content) {
  if (!content) return "";
  return Object.entries(content).map(([type, media]) =>
    `<div><code>${esc(type)}</code><div class="schema">${schemaTree(media.schema)}</div></div>`).join("");
}
function operation(path, method, op) {
  let html = `<details id="${esc(op.operationId || method + path)}"><summary>` +
    `<span class="method ${esc(method)}">${esc(method)}</span><span class="path">${esc(path)}</span>` +
    `<span class="muted">${esc(op.summary || "")}</span></summary><div class="body">`;
  if (op.description) html += `<p>${esc(op.description)}</p>`;
  if (op.parameters && op.parameters.length) {
    html += "<h4>Parameters</h4><table><tr><th>name</th><th>in</th><th>type</th><th>required</th>" +
      "<th>description</th></tr>";
    for (const p of op.parameters)
      html += `<tr><td><code>${esc(p.name)}</code></td><td>${esc(p.in)}</td><td>${typeOf(p.schema)}</td>` +
        `<td>${p.required ? "yes" : "no"}</td><td>${esc(p.description || "")}</td></tr>`;
    html += "</table>";
  }
  if (op.requestBody)
    html += `<h4>Request body</h4><p>${esc(op.requestBody.description || "")}</p>` + contentBlock(op.requestBody.content);
  html += "<h4>Responses</h4><table><tr><th>status</th><th>meaning</th><th>body</th></tr>";
  for (const [status, answer] of Object.entries(op.responses || {}))
    html += `<tr><td><b>${esc(status)}</b></td><td>${esc(answer.description || "")}</td>` +
      `<td>${contentBlock(answer.content)}</td></tr>`;
  return html + "</table></div></details>";
}
function render(doc) {
  let html = `<h1>${esc(doc.info.title)} API <span class="muted">${esc(doc.info.version)}</span></h1>` +
    `<p>${esc(doc.info.description || "")}</p><p class="muted">OpenAPI ${esc(doc.openapi)} · ` +
    `<a href="/openapi.json">/openapi.json</a></p><h2>Endpoints</h2>`;
  for (const [path, item] of Object.entries(doc.paths))
    for (const [method, op] of Object.entries(item)) html += operation(path, method, op);
  html += "<h2>Schemas</h2>";
  for (const [name, schema] of Object.entries((doc.components || {}).schemas || {}))
    html += `<details id="schema-${esc(name)}"><summary><b>${esc(name)}</b>` +
      `<span class="muted">${esc(schema.description || "")}</span></summary>` +
      `<div class="body"><div class="schema">${schemaTree(schema)}</div></div></details>`;
  document.getElementById("app").innerHTML = html;
  if (location.hash) {
    const target = document.getElementById(location.hash.slice(1));
    if (target) { target.open = true; target.scrollIntoView(); }
  }
}
window.addEventListener("hashchange", () => {
  const target = document.getElementById(location.hash.slice(1));
  if (target && target.tagName === "DETAILS") target.open = true;
});
fetch("/openapi.json").then((res) => {
  if (!res.ok) throw new Error("HTTP " + res.status);
  return res.json();
}).then(render).catch((err) => {
  document.getElementById("app").innerHTML = `<p class="error">Cannot load /openapi.json: ${esc(err.message)}</p>`;
});
</script>
</body>
</html>
)html";

}  // namespace

// Copies kDocsPage into a function-local static string on the first call, so every call returns a
// reference to one object that lives until exit.
const std::string& api_docs_page() {
  static const std::string page = kDocsPage;
  return page;
}

}  // namespace corvane::api
