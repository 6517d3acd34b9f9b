/*
 * Holds the whole catalogue page, markup, style and script, as one constant text and hands it out
 * as a view. The script keeps folder, token, bot, search text and cursor in a single state object,
 * and each action changes that object before calling load. A non-empty search text sends load to
 * the search route, an empty one to the folder route. The JSON then goes to render, which stores
 * next_cursor back in the state for the "Carica altri" button. A first load replaces the list,
 * crumbs and totals, while an appended one only adds rows.
 */
#include "streaming/catalogue/catalog_page.h"

namespace qv::streaming::catalogue {

namespace {

// The raw literal ends at the first closing parenthesis followed by html and a quote, so the page
// text must not contain that sequence. Names, ids and paths from the server pass through esc
// wherever they are put into innerHTML, while values set with textContent go in raw; a new field
// in the row markup needs esc too. The weight function divides by 1024 and keeps two decimals
// below 10: 1536 becomes 1.50 KB and 10240 becomes 10.0 KB. In load, the last then follows the
// catch, so the busy bar is cleared after failures as well as after successes.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="it">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Catalogo Quiverly</title>
<style>
:root { --bg: #f5f6f8; --card: #fff; --ink: #1d2330; --muted: #667085; --accent: #2f6fed; }
* { box-sizing: border-box; }
body { margin: 0; font-family: system-ui, -apple-system, "Segoe UI", sans-serif; background: var(--bg); color: var(--ink); }
header { position: sticky; top: 0; z-index: 2; background: var(--card); box-shadow: 0 1px 4px rgba(0,0,0,.08); padding: 10px 14px; }
.top { display: flex; align-items: center; justify-content: space-between; gap: 8px; }
h1 { font-size: 1.15rem; margin: 0; }
#subtitle { color: var(--muted); font-size: .9rem; margin-top: 2px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.search { display: flex; gap: 6px; margin-top: 8px; }
.search input { flex: 1; min-width: 0; padding: 8px 10px; border: 1px solid #d0d5dd; border-radius: 8px; font-size: 1rem; }
button { padding: 8px 12px; border: 0; border-radius: 8px; background: var(--accent); color: #fff; font-size: .95rem; cursor: pointer; }
button.plain { background: #e4e7ec; color: var(--ink); }
#busy { height: 3px; margin-top: 8px; background: linear-gradient(90deg, transparent, var(--accent), transparent); background-size: 200% 100%; animation: slide 1s linear infinite; visibility: hidden; }
#busy.on { visibility: visible; }
@keyframes slide { from { background-position: 200% 0; } to { background-position: -200% 0; } }
main { max-width: 960px; margin: 0 auto; padding: 12px; }
#crumbs { display: flex; flex-wrap: wrap; gap: 4px; font-size: .9rem; margin-bottom: 10px; }
#crumbs a { color: var(--accent); cursor: pointer; text-decoration: none; }
.cards { display: grid; grid-template-columns: repeat(3, 1fr); gap: 8px; margin-bottom: 12px; }
.card { background: var(--card); border-radius: 10px; padding: 10px; box-shadow: 0 1px 3px rgba(0,0,0,.06); }
.card .label { color: var(--muted); font-size: .8rem; }
.card .value { font-weight: 600; font-size: 1.05rem; margin-top: 4px; }
.row { background: var(--card); border-radius: 10px; padding: 10px 12px; margin-bottom: 6px; display: flex; align-items: center; justify-content: space-between; gap: 8px; box-shadow: 0 1px 3px rgba(0,0,0,.05); }
.row.folder { cursor: pointer; }
.row .name { font-weight: 600; word-break: break-word; }
.row .meta { color: var(--muted); font-size: .85rem; margin-top: 2px; word-break: break-word; }
#message { color: var(--muted); text-align: center; padding: 18px 0; }
#more { display: none; margin: 10px auto; }
@media (max-width: 520px) { .cards { grid-template-columns: 1fr 1fr 1fr; } .card .value { font-size: .95rem; } }
</style>
</head>
<body>
<header>
  <div class="top">
    <div style="min-width:0">
      <h1>&#x1F310; Catalogo Quiverly</h1>
      <div id="subtitle">Caricamento...</div>
    </div>
    <button class="plain" id="reload" title="Ricarica">&#x21BB;</button>
  </div>
  <div class="search">
    <input id="q" type="search" placeholder="Cerca file o cartelle..." autocomplete="off">
    <button id="go">&#x1F50E; Cerca</button>
    <button class="plain" id="clear">Pulisci</button>
  </div>
  <div id="busy"></div>
</header>
<main>
  <div id="crumbs"></div>
  <div class="cards">
    <div class="card"><div class="label">&#x1F4C1; Cartelle</div><div class="value" id="s-folders">0</div></div>
    <div class="card"><div class="label">&#x1F4E6; File</div><div class="value" id="s-files">0</div></div>
    <div class="card"><div class="label">&#x1F4BE; Peso</div><div class="value" id="s-bytes">0 B</div></div>
  </div>
  <div id="list"></div>
  <div id="message"></div>
  <button id="more">Carica altri</button>
</main>
<script>
(function () {
  var params = new URLSearchParams(window.location.search);
  var state = { folder: params.get('folder') || '', t: params.get('t') || '', bot: params.get('bot') || '', query: '', cursor: '' };
  var el = function (id) { return document.getElementById(id); };
  function esc(text) {
    return String(text == null ? '' : text).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }
  function weight(bytes) {
    var units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
    var value = Number(bytes) || 0, unit = 0;
    while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
    if (unit === 0) return Math.round(value) + ' B';
    return value.toFixed(value < 10 ? 2 : 1) + ' ' + units[unit];
  }
  function address() {
    return '?folder=' + encodeURIComponent(state.folder) + '&t=' + encodeURIComponent(state.t) + '&bot=' + encodeURIComponent(state.bot);
  }
  function render(data, append) {
    if (!append) {
      el('list').innerHTML = '';
      var crumbs = (data.breadcrumb || []).map(function (c, i) {
        return (i > 0 ? '&rsaquo; ' : '') + '<a data-id="' + esc(c.id) + '">' + esc(c.name) + '</a>';
      });
      el('crumbs').innerHTML = crumbs.join(' ');
      var stats = data.stats || {};
      el('s-folders').textContent = stats.folders_count || 0;
      el('s-files').textContent = stats.files_count || 0;
      el('s-bytes').textContent = weight(stats.bytes || 0);
      el('subtitle').textContent = state.query ? 'Risultati per "' + state.query + '"' : ((data.folder && data.folder.name) || '');
    }
    (data.items || []).forEach(function (item) {
      var row = document.createElement('div');
      var meta;
      if (item.kind === 'folder') {
        meta = esc(item.files_count) + ' file · ' + weight(item.size_bytes);
      } else {
        meta = weight(item.size_bytes) + ' · ' + esc(item.ext || 'file');
      }
      if (item.path) meta += ' · ' + esc(item.path);
      row.className = 'row ' + item.kind;
      row.innerHTML = '<div style="min-width:0"><div class="name">' + esc(item.icon) + ' ' + esc(item.name) +
        '</div><div class="meta">' + meta + '</div></div>' +
        (item.kind === 'file' && item.deep_link ? '<button data-link="' + esc(item.deep_link) + '">Apri nel bot</button>' : '');
      if (item.kind === 'folder') row.addEventListener('click', function () { openFolder(item.id); });
      el('list').appendChild(row);
    });
    el('message').textContent = !append && !(data.items || []).length ? 'Nessun elemento trovato.' : '';
    state.cursor = data.next_cursor || '';
    el('more').style.display = state.cursor ? 'block' : 'none';
  }
  function load(append) {
    var query = new URLSearchParams({ folder: state.folder, t: state.t, bot: state.bot, limit: '80', cursor: append ? state.cursor : '' });
    var route = '/api/catalog/folder';
    if (state.query) { query.set('q', state.query); route = '/api/catalog/search'; }
    el('busy').className = 'on';
    fetch(route + '?' + query.toString(), { cache: 'no-store' }).then(function (response) {
      return response.text().then(function (text) {
        if (!response.ok) throw new Error(text);
        return JSON.parse(text);
      });
    }).then(function (data) { render(data, append); }).catch(function (error) {
      if (!append) el('list').innerHTML = '';
      el('message').textContent = 'Errore catalogo: ' + error.message;
      el('more').style.display = 'none';
    }).then(function () { el('busy').className = ''; });
  }
  function openFolder(id) {
    state.folder = id; state.query = ''; state.cursor = ''; el('q').value = '';
    window.history.replaceState(null, '', address());
    load(false);
  }
  function search() {
    state.query = el('q').value.trim(); state.cursor = '';
    load(false);
  }
  el('go').addEventListener('click', search);
  el('q').addEventListener('keydown', function (event) { if (event.key === 'Enter') search(); });
  el('clear').addEventListener('click', function () { el('q').value = ''; state.query = ''; state.cursor = ''; load(false); });
  el('reload').addEventListener('click', function () { state.cursor = ''; load(false); });
  el('more').addEventListener('click', function () { load(true); });
  el('crumbs').addEventListener('click', function (event) { var id = event.target.getAttribute('data-id'); if (id) openFolder(id); });
  el('list').addEventListener('click', function (event) {
    var link = event.target.getAttribute('data-link');
    if (link) { event.stopPropagation(); window.open(link, '_blank'); }
  });
  load(false);
})();
</script>
</body>
</html>
)html";

} // namespace

// The script depends on the JSON keys written by catalog_queries.cpp: kind, icon, size_bytes and
// deep_link on items, folders_count, files_count and bytes in stats, and next_cursor. Renaming one
// there without changing it here leaves a blank or a zero, because absent values fall back
// quietly. A search of one character shows this: its reply has an empty stats object and no items,
// so the page shows zeros and "Nessun elemento trovato.". A reply with an error status is read as
// plain text and shown after "Errore catalogo: ", so refusal texts reach the reader as they are.
std::string_view catalog_page_html()
{
    // The view points at a constant with static storage, so it stays valid for the life of the
    // program and the caller has nothing to free. Nothing is filled in on the server: each call
    // yields the same bytes, whatever the folder, token or bot, and the script takes those from
    // the query string in the browser. The doctype follows the opening parenthesis of the literal
    // directly, so it is the very start of the text. A line break moved in there would become part
    // of the page.
    return kPage;
}

} // namespace qv::streaming::catalogue
