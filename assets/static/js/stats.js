// The statistics footer of the desktop window: compute and switch times of
// the audio path, fetched every second while the footer is visible.

/** Milliseconds as days:hours:minutes:seconds, leading zero parts omitted. */
export function formatTotal(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  const parts = [Math.floor(s / 86400), Math.floor((s % 86400) / 3600), Math.floor((s % 3600) / 60), s % 60];
  let first = parts.findIndex((p) => p !== 0);
  if (first < 0) first = 3;
  return parts
    .slice(first)
    .map((p, i) => (i === 0 ? String(p) : String(p).padStart(2, "0")))
    .join(":");
}

/** The cells of one row: min, avg, dev, max (percent of the period and ms), period, total. */
export function formatRow(st) {
  const pct = (v) => (st.Period > 0 ? `${((v / st.Period) * 100).toFixed(1)}%` : "–");
  const ms = (v) => `${v.toFixed(3)} ms`;
  return [
    ...[st.Min, st.Avg, st.Dev, st.Max].map((v) => `${pct(v)} · ${ms(v)}`),
    ms(st.Period),
    formatTotal(st.Total),
  ];
}

/** Starts the footer's one-second refresh through the server layer. */
export function startStats(server) {
  const footer = document.getElementById("stats");
  const rows = {
    compute: footer.querySelector('[data-stats="compute"]'),
    switch: footer.querySelector('[data-stats="switch"]'),
  };
  const show = (row, st) => formatRow(st).forEach((t, i) => (row.cells[i + 1].textContent = t));
  const tick = async () => {
    if (footer.hidden) return;
    try {
      const [c, s] = await Promise.all([server.server_GetComputeStats(), server.server_GetSwitchStats()]);
      show(rows.compute, c);
      show(rows.switch, s);
    } catch {
      // no device yet: the figures stay as they were
    }
  };
  document.getElementById("stats-reset").addEventListener("click", () => server.server_ResetStats().then(tick, () => {}));
  setInterval(tick, 1000);
  tick();
}
