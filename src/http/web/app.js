// The AVLO page: calls the server's JSON endpoints as a script would, draws its plots
// as SVG itself, and fetches nothing from anywhere else.
'use strict';

const state = {
  token: sessionStorage.getItem('avlotoken') || '',
  asking: null,        // the pending token question, shared by every call that waits on it
  models: [],
  current: null,       // the chosen model's listing entry
  leaderboard: null,   // {task, entries}
  sort: { column: null, dir: 'asc' },
  polling: null,       // timer of the training-progress poll
};

const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

function fmt(v, digits = 3) {
  if (v === null || v === undefined || v === '') return '—';
  if (typeof v === 'number') return Number.isFinite(v) ? v.toFixed(digits) : String(v);
  return String(v);
}

function parseJson(text) {
  try { return JSON.parse(text); } catch (e) { return null; }
}

// ---- data calls -------------------------------------------------------------------

// Asks for the token in the page's own form; resolves when one was given.
function askToken(message) {
  if (state.asking) return state.asking;
  state.asking = new Promise((resolve) => {
    const form = $('token-form');
    $('token-message').textContent = message;
    form.hidden = false;
    $('token-input').value = '';
    $('token-input').focus();
    form.onsubmit = (ev) => {
      ev.preventDefault();
      state.token = $('token-input').value.trim();
      sessionStorage.setItem('avlotoken', state.token);
      form.hidden = true;
      state.asking = null;
      resolve();
    };
  });
  return state.asking;
}

// GET path with params (and the token as "avlotoken"); asks for the token on 401.
// Resolves to {status, text}.
async function call(path, params) {
  let refused = false;
  for (;;) {
    const query = new URLSearchParams(params || {});
    if (state.token) query.set('avlotoken', state.token);
    let res;
    try {
      res = await fetch(path + '?' + query.toString(), { cache: 'no-store' });
    } catch (e) {
      return { status: 0, text: 'The server cannot be reached: ' + e.message };
    }
    if (res.status === 401) {
      await askToken(refused || state.token
        ? 'The server refused that token. Enter the access token (AVLO_TOKEN).'
        : 'This server needs its access token (AVLO_TOKEN) for every data call.');
      refused = true;
      continue;
    }
    return { status: res.status, text: await res.text() };
  }
}

// ---- model listing ----------------------------------------------------------------

async function loadModels(select) {
  const r = await call('/models');
  const err = $('models-error');
  const data = parseJson(r.text);
  if (r.status !== 200 || !data || !Array.isArray(data.models)) {
    err.textContent = 'Cannot list the models: ' + (r.text || r.status);
    err.hidden = false;
    return;
  }
  err.hidden = true;
  state.models = data.models;
  const body = $('models-table').tBodies[0];
  body.replaceChildren();
  for (const m of state.models) {
    const tr = el('tr', { 'data-key': m.algokey },
      el('td', { text: m.algokey }), el('td', { text: m.kind }),
      el('td', { class: 'num', text: fmt(m.accuracy) }), el('td', { class: 'num', text: fmt(m.r2) }),
      el('td', { text: (m.created || '').replace('T', ' ').slice(0, 19) }));
    tr.addEventListener('click', () => chooseModel(m.algokey));
    if (state.current && state.current.algokey === m.algokey) tr.classList.add('selected');
    body.append(tr);
  }
  $('models-empty').hidden = state.models.length > 0;
  if (select) chooseModel(select);
}

// ---- one model --------------------------------------------------------------------

async function chooseModel(key) {
  const m = state.models.find((x) => x.algokey === key);
  if (!m) return;
  state.current = m;
  for (const tr of $('models-table').tBodies[0].rows) tr.classList.toggle('selected', tr.dataset.key === key);
  $('model-section').hidden = false;
  $('model-title').textContent = m.algokey + ' — ' + m.kind;
  buildPredictForm(m);
  buildOptimizeForm(m);
  $('predict-result').textContent = '';
  $('optimize-result').replaceChildren();
  await Promise.all([showRecord(m), showLeaderboard(m), showPlots(m), watchTraining(m.algokey)]);
}

async function showRecord(m) {
  const dl = $('model-record');
  dl.replaceChildren();
  const r = await call('/algoinfo', { algokey: m.algokey });
  if (state.current !== m) return;
  const rec = parseJson(r.text);
  if (!rec) {
    dl.append(el('dt', { text: 'Record' }), el('dd', { class: 'error', text: r.text || 'empty reply' }));
    return;
  }
  const extra = { Kind: m.kind, Task: m.task, Models: m.folder, Minmax: m.minmax };
  for (const [k, v] of Object.entries(Object.assign({}, rec, extra))) {
    dl.append(el('dt', { text: k }), el('dd', { text: typeof v === 'object' ? JSON.stringify(v) : String(v) }));
  }
}

// ---- leaderboard ------------------------------------------------------------------

const LEADER_COLUMNS = [
  { key: 'order', label: '#', num: true },
  { key: 'kind', label: 'Kind' },
  { key: 'candidate', label: 'Candidate', num: true },
  { key: 'settings', label: 'Settings' },
  { key: 'accuracy', label: 'Accuracy', num: true },
  { key: 'r2', label: 'Test R²', num: true, task: 'regression' },
  { key: 'testaccuracy', label: 'Test accuracy', num: true, task: 'classification' },
  { key: 'seconds', label: 'Seconds', num: true },
  { key: 'kept', label: 'Kept' },
  { key: 'won', label: 'Won' },
  { key: 'failure', label: 'Failure' },
];

async function showLeaderboard(m) {
  const section = $('leaderboard-section');
  const r = await call('/leaderboard', { algokey: m.algokey });
  if (state.current !== m) return;
  // Until the server has leaderboards (404), or when this model has none, the part stays hidden.
  const data = r.status === 200 ? parseJson(r.text) : null;
  if (!data || !Array.isArray(data.entries)) {
    section.hidden = true;
    state.leaderboard = null;
    return;
  }
  data.entries.forEach((e, i) => { e.order = i + 1; });
  state.leaderboard = data;
  state.sort = { column: null, dir: 'asc' };
  section.hidden = false;
  renderLeaderboard();
}

function leaderColumns() {
  const task = state.leaderboard && state.leaderboard.task;
  return LEADER_COLUMNS.filter((c) => !c.task || !task || c.task === task);
}

function compareValues(a, b, num) {
  const an = a === null || a === undefined || a === '';
  const bn = b === null || b === undefined || b === '';
  if (an || bn) return an === bn ? 0 : an ? 1 : -1;   // empty cells last either way
  if (num) return Number(a) - Number(b);
  return String(a).localeCompare(String(b));
}

function renderLeaderboard() {
  const table = $('leaderboard');
  const cols = leaderColumns();
  const head = table.tHead.rows[0];
  head.replaceChildren();
  for (const c of cols) {
    const th = el('th', { class: c.num ? 'num' : '', 'data-key': c.key, text: c.label });
    if (state.sort.column === c.key) th.dataset.dir = state.sort.dir;
    th.addEventListener('click', () => {
      state.sort = { column: c.key, dir: state.sort.column === c.key && state.sort.dir === 'asc' ? 'desc' : 'asc' };
      renderLeaderboard();
    });
    head.append(th);
  }
  const rows = state.leaderboard.entries.slice();
  if (state.sort.column) {
    const c = cols.find((x) => x.key === state.sort.column);
    const sign = state.sort.dir === 'asc' ? 1 : -1;
    rows.sort((a, b) => {
      const empty = compareValues(a[c.key], b[c.key], c.num);
      const either = [a[c.key], b[c.key]].some((v) => v === null || v === undefined || v === '');
      return either ? empty : sign * empty;
    });
  }
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const e of rows) {
    const tr = el('tr');
    if (e.won) tr.classList.add('won');
    if (e.failure) tr.classList.add('failed');
    for (const c of cols) {
      let v = e[c.key];
      if (typeof v === 'boolean') v = v ? 'yes' : '';
      const whole = c.key === 'order' || c.key === 'candidate';
      const td = el('td', { class: c.num ? 'num' : c.key, text: whole ? fmt(v, 0) : fmt(v) });
      if (c.key === 'settings' || c.key === 'failure') td.title = fmt(v);   // long texts: one line, whole on hover
      tr.append(td);
    }
    body.append(tr);
  }
}

// ---- plots ------------------------------------------------------------------------

const SVGNS = 'http://www.w3.org/2000/svg';

function svgEl(tag, attrs, text) {
  const e = document.createElementNS(SVGNS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

// About five round tick values covering [lo, hi].
function ticks(lo, hi) {
  const span = hi - lo;
  const raw = span / 5;
  const mag = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 5, 10].map((f) => f * mag).find((s) => span / s <= 6) || 10 * mag;
  const out = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) out.push(Math.abs(v) < step * 1e-9 ? 0 : v);
  return out;
}

function padded(lo, hi) {
  if (!(hi > lo)) { const d = Math.abs(lo) * 0.1 || 1; return [lo - d, hi + d]; }
  const d = (hi - lo) * 0.05;
  return [lo - d, hi + d];
}

// Draws points (x[i], y[i]) into svg; guide is 'diagonal' (y = x) or 'zero' (y = 0).
function plot(svg, x, y, labels, opts) {
  svg.replaceChildren();
  const W = 440, H = 340, L = 62, R = 14, T = 14, B = 46;
  let [x0, x1] = padded(Math.min(...x), Math.max(...x));
  let [y0, y1] = padded(Math.min(...y), Math.max(...y));
  if (opts.guide === 'diagonal') {        // one scale on both axes: the diagonal runs at 45°
    x0 = y0 = Math.min(x0, y0);
    x1 = y1 = Math.max(x1, y1);
  } else {
    const m = Math.max(Math.abs(y0), Math.abs(y1));
    y0 = -m; y1 = m;
  }
  const sx = (v) => L + (v - x0) / (x1 - x0) * (W - L - R);
  const sy = (v) => H - B - (v - y0) / (y1 - y0) * (H - T - B);
  for (const t of ticks(x0, x1)) {
    svg.append(svgEl('line', { class: 'gridline', x1: sx(t), x2: sx(t), y1: T, y2: H - B }));
    svg.append(svgEl('text', { class: 'tick', x: sx(t), y: H - B + 15, 'text-anchor': 'middle' }, +t.toPrecision(6)));
  }
  for (const t of ticks(y0, y1)) {
    svg.append(svgEl('line', { class: 'gridline', x1: L, x2: W - R, y1: sy(t), y2: sy(t) }));
    svg.append(svgEl('text', { class: 'tick', x: L - 5, y: sy(t) + 4, 'text-anchor': 'end' }, +t.toPrecision(6)));
  }
  svg.append(svgEl('line', { class: 'axis', x1: L, x2: W - R, y1: H - B, y2: H - B }));
  svg.append(svgEl('line', { class: 'axis', x1: L, x2: L, y1: T, y2: H - B }));
  if (opts.guide === 'diagonal') {
    svg.append(svgEl('line', { class: 'diag', x1: sx(x0), y1: sy(x0), x2: sx(x1), y2: sy(x1) }));
  } else {
    svg.append(svgEl('line', { class: 'zero', x1: L, x2: W - R, y1: sy(0), y2: sy(0) }));
  }
  svg.append(svgEl('text', { class: 'label', x: (L + W - R) / 2, y: H - 8, 'text-anchor': 'middle' }, opts.xlabel));
  svg.append(svgEl('text', { class: 'label', x: 14, y: (T + H - B) / 2, 'text-anchor': 'middle',
    transform: `rotate(-90 14 ${(T + H - B) / 2})` }, opts.ylabel));
  const g = svgEl('g', { class: 'points' });
  for (let i = 0; i < x.length; i++) {
    const c = svgEl('circle', { class: 'pt', cx: sx(x[i]).toFixed(2), cy: sy(y[i]).toFixed(2), r: 4,
      'data-x': x[i], 'data-y': y[i] });
    c.append(svgEl('title', {}, `${labels[i]}: ${opts.xlabel} ${+x[i].toPrecision(6)}, ${opts.ylabel} ${+y[i].toPrecision(6)}`));
    g.append(c);
  }
  svg.append(g);
}

async function showPlots(m) {
  const err = $('plots-error');
  const r = await call('/predictions', { algokey: m.algokey });
  if (state.current !== m) return;
  const d = parseJson(r.text);
  $('plot-scatter').replaceChildren();
  $('plot-residuals').replaceChildren();
  if (!d || !Array.isArray(d.actual) || d.actual.length === 0) {
    $('plots-caption').textContent = '';
    err.textContent = 'No test rows to show: ' + (r.text || r.status);
    err.hidden = false;
    return;
  }
  err.hidden = true;
  const name = d.dependent || 'value';
  const residual = d.actual.map((a, i) => a - d.predicted[i]);
  $('plots-caption').textContent = `${d.count} test rows` + (d.shown < d.count ? ` (${d.shown} shown)` : '') +
    (d.r2 !== null && d.r2 !== undefined ? `, R² ${fmt(d.r2)}` : '');
  plot($('plot-scatter'), d.actual, d.predicted, d.rows, { guide: 'diagonal', xlabel: 'actual ' + name, ylabel: 'predicted' });
  plot($('plot-residuals'), d.predicted, residual, d.rows, { guide: 'zero', xlabel: 'predicted ' + name, ylabel: 'residual' });
}

// ---- prediction -------------------------------------------------------------------

function middle(inp) {
  if (inp.min === null || inp.max === null) return '';
  return String(+((inp.min + inp.max) / 2).toPrecision(6));
}

function buildPredictForm(m) {
  const form = $('predict-form');
  form.replaceChildren();
  m.inputs.forEach((inp, i) => {
    const hint = inp.min !== null && inp.max !== null ? `min ${inp.min}, max ${inp.max}` : 'no range recorded';
    form.append(el('label', {}, inp.name,
      el('input', { type: 'number', step: 'any', required: '', name: inp.name, 'data-index': i, value: middle(inp) }),
      el('span', { class: 'hint', text: hint })));
  });
  form.append(el('button', { type: 'submit', id: 'predict-submit', text: 'Predict' }));
}

async function predict(ev) {
  ev.preventDefault();
  const m = state.current;
  const out = $('predict-result');
  const values = [...$('predict-form').querySelectorAll('input')].map((i) => i.value.trim());
  if (values.some((v) => v === '' || !Number.isFinite(Number(v)))) {
    out.textContent = 'Every input needs a number.';
    return;
  }
  out.textContent = 'Predicting…';
  const r = await call('/hyperpredict', {
    algokey: m.algokey, inputdata: values.join(','), islogistic: m.task === 'classification' ? '1' : '0',
    fullpathtomodels: m.folder, minmax: m.minmax,
  });
  const d = parseJson(r.text);
  if (!d || d.Hyperprediction === undefined) {
    out.textContent = r.text ? 'No prediction: ' + r.text : 'No prediction (the server console says why).';
    return;
  }
  out.replaceChildren(el('span', { text: (m.dependent || 'Prediction') + ' = ' }),
    el('strong', { id: 'predict-value', text: String(d.Hyperprediction) }));
  if (d.Probability1 !== undefined) {
    out.append(el('span', { class: 'muted', text: `  (P(1) ${d.Probability1}, P(0) ${d.Probability0})` }));
  }
}

// ---- optimizer --------------------------------------------------------------------

function buildOptimizeForm(m) {
  const set = $('optimize-constraints');
  set.replaceChildren(el('legend', { text: 'Constraints (empty: the data’s bounds)' }));
  for (const inp of m.inputs) {
    set.append(el('label', {}, inp.name,
      el('input', { type: 'number', step: 'any', 'data-name': inp.name, 'data-side': 'min', placeholder: 'min' }),
      el('input', { type: 'number', step: 'any', 'data-name': inp.name, 'data-side': 'max', placeholder: 'max' })));
  }
}

async function optimize(ev) {
  ev.preventDefault();
  const m = state.current;
  const form = $('optimize-form');
  const out = $('optimize-result');
  const items = [];
  for (const inp of m.inputs) {
    const lo = form.querySelector(`input[data-name="${CSS.escape(inp.name)}"][data-side="min"]`).value.trim();
    const hi = form.querySelector(`input[data-name="${CSS.escape(inp.name)}"][data-side="max"]`).value.trim();
    if (lo !== '' || hi !== '') items.push(`${inp.name}:${lo || 'none'}:${hi || 'none'}`);
  }
  const f = new FormData(form);
  out.replaceChildren(el('p', { text: 'Optimizing… (70,000 predictions)' }));
  $('optimize-submit').disabled = true;
  const r = await call('/avlooptimize', {
    algokey: m.algokey, ismin: f.get('ismin'), a1constype: f.get('a1constype'),
    stretchbounds: f.get('stretchbounds') || '0', epsilon: f.get('epsilon') || '10',
    constraints: items.length ? items.join(',') : 'Best', fullpathtomodels: m.folder,
  });
  $('optimize-submit').disabled = false;
  const d = parseJson(r.text);
  const o = d && d.OptimizedValues;
  if (!o) {
    out.replaceChildren(el('p', { class: 'error',
      text: d && d.ERROR ? d.ERROR : r.text ? r.text : 'No optimum found (the server console says why).' }));
    return;
  }
  const table = el('table', { class: 'grid' }, el('thead', {}, el('tr', {}, el('th', { text: 'Input' }),
    el('th', { class: 'num', text: 'Value' }))));
  const body = el('tbody');
  for (const pair of o.OptimalValues || []) {
    for (const [k, v] of Object.entries(pair)) body.append(el('tr', {}, el('td', { text: k }), el('td', { class: 'num', text: String(v) })));
  }
  table.append(body);
  out.replaceChildren(el('p', {}, el('span', { text: `${o.Objective} of ${o.DependentVariable}: ` }),
    el('strong', { id: 'optimize-value', text: String(o.ObjectiveFunctionValue) })), table);
}

// ---- training and its progress ----------------------------------------------------

function algokeyOf(csvfile) {
  const base = csvfile.split('/').pop();
  const dot = base.lastIndexOf('.');
  return (dot >= 0 ? base.slice(0, dot) : base) + '_json';
}

function renderProgress(status, started) {
  $('train-progress').hidden = false;
  const line = $('train-status');
  const table = $('train-kinds');
  if (!status) {           // no progress endpoint on this server: the elapsed time only
    table.hidden = true;
    line.textContent = `Training… ${Math.round((Date.now() - started) / 1000)} s`;
    return;
  }
  line.textContent = `Training ${status.algokey}: ${status.state}, ${fmt(status.elapsed, 1)} s` +
    (status.best !== null && status.best !== undefined ? `, best accuracy ${fmt(status.best)}` : '');
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const k of status.kinds || []) {
    const of = Number(k.of) || 0;
    const done = Math.min(Number(k.candidate) || 0, of);
    const bar = el('span', { class: 'bar' }, el('span'));
    bar.firstChild.style.width = (of ? 100 * done / of : 0) + '%';
    body.append(el('tr', {}, el('td', { text: k.kind }), el('td', { class: 'state-' + k.state, text: k.state }),
      el('td', {}, bar, `${done} of ${of}`), el('td', { class: 'num', text: fmt(k.best) })));
  }
  table.hidden = body.rows.length === 0;
}

// The progress of key's training, or null when the server has none to tell (404).
async function trainingStatus(key) {
  const r = await call('/trainingstatus', { algokey: key });
  return r.status === 200 ? parseJson(r.text) : null;
}

// Shows the progress of key's training every second. A training this page started is
// followed until the page stops it; one found running (started elsewhere, by curl say)
// until it ends.
function startWatching(key, fromPage) {
  stopWatching();
  const started = Date.now();
  let seen = !fromPage;   // the page's own training: an earlier one's last state is not shown
  const tick = async () => {
    const s = await trainingStatus(key);
    if (s && s.state === 'running') seen = true;
    renderProgress(s && s.state !== 'none' && seen ? s : null, started);
    if (!fromPage && (!s || s.state !== 'running')) stopWatching();
  };
  state.polling = setInterval(tick, 1000);
  tick();
}

async function watchTraining(key) {
  if (state.polling !== null) return;    // a training of this page is being followed
  const s = await trainingStatus(key);
  if (s && s.state === 'running' && state.polling === null) startWatching(key, false);
}

function stopWatching() {
  if (state.polling !== null) clearInterval(state.polling);
  state.polling = null;
}

async function train(ev) {
  ev.preventDefault();
  const f = new FormData($('train-form'));
  const csvfile = String(f.get('csvfile')).trim();
  const key = algokeyOf(csvfile);
  const result = $('train-result');
  result.textContent = '';
  result.className = '';
  $('train-submit').disabled = true;
  startWatching(key, true);
  const r = await call('/training', {
    csvfile, depvar: String(f.get('depvar')).trim(), modelruns: f.get('modelruns') || '25',
    classify: f.get('classify') ? '1' : '0',
  });
  stopWatching();
  // The last state of the progress, when the server keeps one.
  const status = await trainingStatus(key);
  if (status && status.state !== 'none') renderProgress(status, Date.now()); else $('train-progress').hidden = true;
  $('train-submit').disabled = false;
  // The reply: the echoed request, a line end, then the record or "{Error: ...}".
  const nl = r.text.indexOf('\n');
  const rest = nl >= 0 ? r.text.slice(nl + 1) : r.text;
  const rec = parseJson(rest);
  if (r.status !== 200 || !rec) {
    result.className = 'error';
    result.textContent = 'Training failed: ' + (rest || r.status);
    return;
  }
  result.textContent = `Trained ${rec.Algokey}: ${rec.MachineLearningAlgorithm}, accuracy ${fmt(rec.Forecastaccuracy)}`;
  await loadModels(rec.Algokey);
}

// ---- start ------------------------------------------------------------------------

document.addEventListener('DOMContentLoaded', () => {
  $('models-refresh').addEventListener('click', () => loadModels(state.current && state.current.algokey));
  $('train-form').addEventListener('submit', train);
  $('predict-form').addEventListener('submit', predict);
  $('optimize-form').addEventListener('submit', optimize);
  $('server-line').textContent = location.host;
  loadModels(null);
});
