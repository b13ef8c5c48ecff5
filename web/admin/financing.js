// Financing referrals: the report as a table, as a chart of requests per
// ISO week (referred / consented but not referred / no consent), and as a
// CSV file built here from the table's rows.
import { api, failureText } from './api.js';
import { $, el, svg, clear, when, say, labelCells } from './dom.js';

const COLUMNS = ['Quote', 'Food bank', 'E-mail', 'Provider', 'Consented', 'Consent at', 'Consent version', 'Referred at', 'Created'];
const SERIES = [
  { key: 'referred', label: 'Referred' },
  { key: 'consented', label: 'Consented, not referred' },
  { key: 'none', label: 'No consent' },
];
const DAY_MS = 86400000;

let rows = []; // the table's rows as the text of their cells

function cells(r) {
  return [
    String(r.quote_id), r.foodbank_name, r.email, r.provider_name ?? '', r.consented ? 'yes' : 'no',
    r.consent_at ? when(r.consent_at) : '', r.consent_version ?? '', r.referred_at ? when(r.referred_at) : '',
    when(r.created_at),
  ];
}

function series(r) {
  if (r.referred_at) return 'referred';
  return r.consented ? 'consented' : 'none';
}

// The calendar date written in an RFC 3339 time (the service's zone), as
// a UTC midnight.
function dayOf(ts) {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(ts || '');
  return m ? Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : NaN;
}

// The Monday of the ISO week of a UTC midnight.
function mondayOf(day) {
  const weekday = (new Date(day).getUTCDay() + 6) % 7; // Monday 0 ... Sunday 6
  return day - weekday * DAY_MS;
}

// "2026-W03": the ISO week (Monday to Sunday; week 1 holds the year's first
// Thursday) of a Monday.
function weekName(monday) {
  const thursday = new Date(monday + 3 * DAY_MS);
  const year = thursday.getUTCFullYear();
  const week = Math.floor((thursday.getTime() - Date.UTC(year, 0, 1)) / (7 * DAY_MS)) + 1;
  return `${year}-W${String(week).padStart(2, '0')}`;
}

function niceStep(max) {
  const raw = Math.max(1, max) / 5;
  const power = 10 ** Math.floor(Math.log10(raw));
  for (const m of [1, 2, 5, 10]) if (m * power >= raw) return Math.max(1, m * power);
  return Math.ceil(raw);
}

function drawChart(report) {
  const holder = clear($('#financing-chart'));
  const byWeek = new Map(); // Monday -> counts
  for (const r of report) {
    const day = dayOf(r.created_at);
    if (Number.isNaN(day)) continue;
    const monday = mondayOf(day);
    if (!byWeek.has(monday)) byWeek.set(monday, { referred: 0, consented: 0, none: 0 });
    byWeek.get(monday)[series(r)] += 1;
  }
  if (!byWeek.size) {
    holder.append(el('p', { class: 'empty' }, 'Nothing to chart yet.'));
    return;
  }
  const mondays = [...byWeek.keys()].sort((a, b) => a - b);
  const slots = [];
  for (let m = mondays[0]; m <= mondays[mondays.length - 1]; m += 7 * DAY_MS) slots.push(m);

  const max = Math.max(...[...byWeek.values()].flatMap((c) => SERIES.map((s) => c[s.key])));
  const step = niceStep(max);
  const top = Math.ceil(max / step) * step;
  const W = Math.max(860, 70 + slots.length * 72), H = 320;
  const left = 56, right = 16, plotTop = 52, bottom = 64;
  const plotW = W - left - right, plotH = H - plotTop - bottom;
  const y = (v) => plotTop + plotH - (v / top) * plotH;
  const slotW = plotW / slots.length;
  const barW = Math.min(40, (slotW * 0.75) / SERIES.length);
  const labelEvery = Math.ceil(slots.length / 16);

  const total = report.length;
  const chart = svg('svg', {
    viewBox: `0 0 ${W} ${H}`, width: W, height: H, role: 'img', class: 'week-chart',
    'aria-labelledby': 'chart-title chart-desc',
  },
  svg('title', { id: 'chart-title' }, 'Financing help requests per ISO week'),
  svg('desc', { id: 'chart-desc' }, `${total} requests in ${byWeek.size} weeks from ${weekName(slots[0])} to ${weekName(slots[slots.length - 1])}, split into referred, consented but not referred, and no consent.`));

  // Legend.
  const legend = svg('g', { class: 'legend', transform: `translate(${left},16)` });
  let x = 0;
  for (const s of SERIES) {
    legend.append(svg('rect', { x, y: 0, width: 12, height: 12, class: `bar bar-${s.key}` }),
      svg('text', { x: x + 18, y: 11, class: 'legend-text' }, s.label));
    x += 34 + s.label.length * 8;
  }
  chart.append(legend);

  // Y axis with grid lines and whole-number ticks.
  const axis = svg('g', { class: 'axis' });
  for (let v = 0; v <= top; v += step) {
    axis.append(svg('line', { x1: left, x2: W - right, y1: y(v), y2: y(v), class: v === 0 ? 'baseline' : 'grid' }),
      svg('text', { x: left - 8, y: y(v) + 4, class: 'tick', 'text-anchor': 'end' }, String(v)));
  }
  axis.append(svg('text', { class: 'axis-title', transform: `translate(14,${plotTop + plotH / 2}) rotate(-90)`, 'text-anchor': 'middle' }, 'Requests'),
    svg('text', { class: 'axis-title', x: left + plotW / 2, y: H - 8, 'text-anchor': 'middle' }, 'ISO week (by request date)'));
  chart.append(axis);

  // One group of bars per week with requests; empty weeks keep their place.
  slots.forEach((monday, i) => {
    const name = weekName(monday);
    const cx = left + slotW * i + slotW / 2;
    if (i % labelEvery === 0) {
      chart.append(svg('text', { class: 'tick week-label', x: cx, y: plotTop + plotH + 18, 'text-anchor': 'middle' }, name));
    }
    const counts = byWeek.get(monday);
    if (!counts) return;
    const group = svg('g', { class: 'week', 'data-week': name },
      svg('title', {}, `${name}: ${counts.referred} referred, ${counts.consented} consented but not referred, ${counts.none} without consent`));
    SERIES.forEach((s, k) => {
      const v = counts[s.key];
      const bx = cx - (barW * SERIES.length) / 2 + k * barW;
      group.append(svg('rect', { x: bx + 1, y: y(v), width: barW - 2, height: Math.max(0, y(0) - y(v)), class: `bar bar-${s.key}`, 'data-series': s.key, 'data-count': v }));
      if (v > 0) group.append(svg('text', { class: 'value', x: bx + barW / 2, y: y(v) - 4, 'text-anchor': 'middle' }, String(v)));
    });
    chart.append(group);
  });
  holder.append(chart);
}

function drawTable(report) {
  const head = clear($('#financing-table thead tr'));
  for (const c of COLUMNS) head.append(el('th', { scope: 'col' }, c));
  const body = clear($('#financing-table tbody'));
  rows = report.map(cells);
  report.forEach((r, i) => {
    body.append(el('tr', { dataset: { id: String(r.quote_id) } },
      rows[i].map((text, k) => (k === 0
        ? el('td', {}, el('a', { href: `#quote/${r.quote_id}` }, text))
        : el('td', { class: k >= 5 ? 'nowrap' : '' }, text)))));
  });
  labelCells($('#financing-table'));
  $('#financing-empty').hidden = report.length > 0;
}

export async function show() {
  say($('#financing-error'), '');
  try {
    const data = await api('GET', 'reports/financing-referrals');
    const report = Array.isArray(data.referrals) ? data.referrals : [];
    drawTable(report);
    drawChart(report);
  } catch (err) {
    say($('#financing-error'), failureText(err));
  }
}

// One CSV field (RFC 4180): quoted when it holds a comma, a quote or a line
// break. A cell that a spreadsheet would read as a formula (= + - @, or a
// tab or carriage return first) gets a leading apostrophe.
export function csvField(value) {
  let text = String(value ?? '');
  if (/^[=+\-@\t\r]/.test(text)) text = `'${text}`;
  return /[",\r\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

export function toCsv(header, lines) {
  return [header, ...lines].map((line) => line.map(csvField).join(',')).join('\r\n') + '\r\n';
}

function download() {
  // The byte order mark lets spreadsheets read the file as UTF-8.
  const blob = new Blob(['\ufeff', toCsv(COLUMNS, rows)], { type: 'text/csv;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const link = el('a', { href: url, download: `financing-referrals-${new Date().toISOString().slice(0, 10)}.csv`, class: 'visually-hidden' });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

export function reset() {
  rows = [];
  clear($('#financing-chart'));
  clear($('#financing-table thead tr'));
  clear($('#financing-table tbody'));
  $('#financing-empty').hidden = true;
}

export function init() {
  $('#financing-csv').addEventListener('click', download);
}
