/*
 * Builds the --report page as one string: a head with inline style, a line on the image taken from
 * the first row, the boards table, a colour key, then per board a folded section with an SVG
 * timeline and the console text, and a closing script. Rows and runs are paired by index, so
 * rows[i] and runs[i] must describe the same board, and the table's links to #board-i rely on that
 * same index. Each timeline maps virtual time onto a fixed 900-pixel span starting 110 pixels from
 * the left, with lanes stacked 22 pixels apart.
 */
#include "bbflash-sim/report_html.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace bbflash::simrun {

namespace {

// Escapes the five characters special in HTML text and attributes. Control bytes other than
// newline and tab become '?', while bytes from 0x80 up pass unchanged, keeping UTF-8 text intact.
// Example: a<b becomes a&lt;b.
std::string Esc(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        out += (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') ? '?' : c;
    }
  }
  return out;
}

// Coordinates are printed with two decimals, so 335 prints as 335.00.
std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

std::string U64(std::uint64_t v) { return std::to_string(v); }

const char* PhaseColour(RunPhase p) {
  switch (p) {
    case RunPhase::Scan: return "#9ecae1";
    case RunPhase::Listing: return "#6baed6";
    case RunPhase::Idle: return "#e0e0e0";
    case RunPhase::Identification: return "#fdd0a2";
    case RunPhase::Erase: return "#fd8d3c";
    case RunPhase::Program: return "#74c476";
    case RunPhase::Verify: return "#9e9ac8";
    case RunPhase::Restart: return "#636363";
  }
  // Reached only by a value outside the listed phases.
  return "#cccccc";
}

// A time label: "850 ms", "12.5 s".
std::string TimeLabel(sim::Nanos t) {
  char text[32];
  // Times under 10 s are shown in whole milliseconds, truncated, so 9999.9 ms prints as 9999 ms.
  // From 10 s on they are shown in seconds to one decimal.
  if (t < 10 * sim::Ms * 1000) {
    std::snprintf(text, sizeof text, "%" PRIu64 " ms", t / sim::Ms);
  } else {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(t) / (1000.0 * sim::Ms));
  }
  return text;
}

// A step for the axis's ticks: 1, 2 or 5 times a power of ten milliseconds,
// about eight ticks over the run.
sim::Nanos TickStep(sim::Nanos end) {
  sim::Nanos step = sim::Ms;
  // Steps go 1, 2, 5, 10, 20, 50 ms and so on until at most eight steps fit. lead is the leading
  // digit of the step in ms: 1 doubles, 2 becomes 5, and 5 doubles. Example: a 100 s run stops at
  // 20 s, since 100 s / 10 s is 10, giving ticks at 0, 20, 40, 60, 80 and 100 s.
  while (end / step > 8) {
    const std::uint64_t d = step / sim::Ms;
    const std::uint64_t lead = d / [&] {
      std::uint64_t p = 1;
      while (p * 10 <= d) p *= 10;
      return p;
    }();
    step = lead == 1 ? step * 2 : lead == 2 ? step * 5 / 2 : step * 2;
  }
  return step;
}

constexpr double Left = 110;
constexpr double Width = 900;

// Virtual time along the drawing, from its left edge.
struct TimeScale {
  sim::Nanos end;
  [[nodiscard]] double X(sim::Nanos at) const {
    // end is never zero here, because TimelineSvg floors it at one millisecond. Example: with end
    // 2 s, at 500 ms gives 110 + 900 × 0.25 = 335.
    return Left + Width * static_cast<double>(at) / static_cast<double>(end);
  }
  // At least a pixel wide.
  [[nodiscard]] double W(sim::Nanos a, sim::Nanos b) const { return std::max(1.0, X(b) - X(a)); }
};

// A lane's name at the left, beside its top at `y`.
std::string LaneLabel(const char* name, double y) {
  // The name is inserted without escaping, so callers pass fixed lane names only.
  return "<text class=\"lane\" x=\"4\" y=\"" + Num(y + 12) + "\">" + name + "</text>\n";
}

std::string PhaseLane(const Timeline& t, const TimeScale& ts, double y) {
  std::string s = LaneLabel("phases", y);
  for (const PhaseSpan& p : t.phases) {
    s += "<rect class=\"phase\" data-phase=\"" + std::string(RunPhaseName(p.phase)) + "\" x=\"" + Num(ts.X(p.start)) +
         "\" y=\"" + Num(y) + "\" width=\"" + Num(ts.W(p.start, p.end)) + "\" height=\"16\" fill=\"" +
         PhaseColour(p.phase) + "\"><title>" + RunPhaseName(p.phase) + ": " + MsText(p.start) + " to " +
         MsText(p.end) + "</title></rect>\n";
  }
  return s;
}

std::string WaitLane(const Timeline& t, const TimeScale& ts, double y) {
  std::string s = LaneLabel("waits", y);
  for (const WaitSpan& wt : t.waits) {
    // A wait is drawn from its start for its length, at half height and centred in its lane.
    s += "<rect class=\"wait\" x=\"" + Num(ts.X(wt.start)) + "\" y=\"" + Num(y + 4) + "\" width=\"" +
         Num(ts.W(wt.start, wt.start + wt.length)) + "\" height=\"8\" fill=\"#807dba\"><title>wait " +
         TimeLabel(wt.length) + " from " + MsText(wt.start) + "</title></rect>\n";
  }
  return s;
}

std::string RiskLane(const Timeline& t, const TimeScale& ts, double y) {
  std::string s = LaneLabel("at risk", y);
  for (const RiskWindow& r : t.risk) {
    // The exact nanosecond bounds are kept in data attributes beside the rounded pixel positions.
    s += "<rect class=\"risk\" data-adapter=\"" + std::to_string(r.adapter) + "\" data-start-ns=\"" + U64(r.start) +
         "\" data-end-ns=\"" + U64(r.end) + "\" x=\"" + Num(ts.X(r.start)) + "\" y=\"" + Num(y) + "\" width=\"" +
         Num(ts.W(r.start, r.end)) + "\" height=\"16\" fill=\"#d62728\"><title>adapter " + std::to_string(r.adapter) +
         ": its own bytes at risk from " + MsText(r.start) + " to " + MsText(r.end) + "</title></rect>\n";
  }
  return s;
}

std::string ConsoleLane(const Timeline& t, const TimeScale& ts, double y) {
  std::string s = LaneLabel("console", y);
  for (const ConsoleLine& c : t.console) {
    // Each console line is a 2-pixel mark at its time, with its escaped text in the tooltip.
    s += "<rect class=\"console\" x=\"" + Num(ts.X(c.at)) + "\" y=\"" + Num(y + 2) +
         "\" width=\"2\" height=\"12\" fill=\"#333\"><title>" + MsText(c.at) + ": " + Esc(c.text) + "</title></rect>\n";
  }
  return s;
}

// A row per recovery record, one under the other.
std::string RecordLane(const Timeline& t, const TimeScale& ts, double y) {
  std::string s = LaneLabel("records", y);
  // Records never share a row: each goes 12 pixels below the last, so the lane grows with the
  // record count, and TimelineSvg sizes the drawing for that.
  double ry = y;
  for (const RecordLife& r : t.records) {
    s += "<rect class=\"record\" data-name=\"" + Esc(r.name) + "\" x=\"" + Num(ts.X(r.start)) + "\" y=\"" + Num(ry) +
         "\" width=\"" + Num(ts.W(r.start, r.end)) + "\" height=\"9\" fill=\"" + (r.kept ? "#ff7f0e" : "#2ca02c") +
         "\"><title>" + Esc(r.name) + (r.before ? " (left by an earlier run)" : "") + ": " + MsText(r.start) +
         " to " + MsText(r.end) + (r.kept ? ", kept for the next run" : ", removed") + "</title></rect>\n";
    ry += 12;
  }
  return s;
}

// The axis, virtual time, with its ticks.
std::string TimeAxis(const TimeScale& ts, double y) {
  std::string s = "<line x1=\"" + Num(Left) + "\" y1=\"" + Num(y) + "\" x2=\"" + Num(Left + Width) + "\" y2=\"" +
                  Num(y) + "\" stroke=\"#000\"/>\n";
  const sim::Nanos step = TickStep(ts.end);
  // Ticks run from 0 to the last multiple of the step that is not past the end, so the end itself
  // gets a tick only when it is such a multiple.
  for (sim::Nanos tick = 0; tick <= ts.end; tick += step) {
    s += "<line x1=\"" + Num(ts.X(tick)) + "\" y1=\"" + Num(y) + "\" x2=\"" + Num(ts.X(tick)) + "\" y2=\"" +
         Num(y + 5) + "\" stroke=\"#000\"/><text class=\"tick\" x=\"" + Num(ts.X(tick)) + "\" y=\"" + Num(y + 18) +
         "\">" + TimeLabel(tick) + "</text>\n";
  }
  return s + "<text class=\"lane\" x=\"4\" y=\"" + Num(y + 18) + "\">virtual time</text>\n";
}

// The run drawn as lanes over virtual time: phases, waits, the board's own
// bytes at risk, console lines and recovery records.
std::string TimelineSvg(const BoardRow& row, const BoardRun& run) {
  const Timeline& t = run.timeline;
  // Floored at one millisecond, so an empty run still divides by a non-zero span.
  const TimeScale ts{std::max<sim::Nanos>(t.end, sim::Ms)};
  // At least one record row is reserved, so the axis sits below the records lane even when it is
  // empty.
  const double record_rows = static_cast<double>(std::max<std::size_t>(1, t.records.size()));
  // The height is a top margin, four fixed lanes of 22, the record rows at 12 each, and room for
  // the axis. With three records that is 40 + 88 + 36 + 40 = 204.
  const double height = 40 + 4 * 22 + record_rows * 12 + 40;
  std::string s = "<svg class=\"timeline\" data-board=\"" + Esc(row.name) + "\" width=\"" +
                  Num(Left + Width + 20) + "\" height=\"" + Num(height) + "\" role=\"img\" aria-label=\"timeline of " +
                  Esc(row.name) + "\">\n";
  const double lane = 22;
  // Lanes start at y 20 and step by 22: phases at 20, waits 42, at risk 64, console 86, records
  // 108. The axis then sits at 108 plus 12 per record row plus 8, which is 152 with three records.
  double y = 20;
  s += PhaseLane(t, ts, y);
  s += WaitLane(t, ts, y += lane);
  s += RiskLane(t, ts, y += lane);
  s += ConsoleLane(t, ts, y += lane);
  s += RecordLane(t, ts, y += lane);
  y += record_rows * 12 + 8;
  return s + TimeAxis(ts, y) + "</svg>\n";
}

std::string ConsoleText(const BoardRun& run) {
  std::string s = "<pre class=\"console\">";
  for (const ConsoleLine& c : run.timeline.console) {
    char at[32];
    // Times are in milliseconds with three decimals, right-aligned in 12 columns so the lines stay
    // aligned inside the pre block.
    std::snprintf(at, sizeof at, "%12.3f ms  ", static_cast<double>(c.at) / sim::Ms);
    std::string line = c.text;
    // Only one trailing newline is removed, since the loop adds its own.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    s += at + Esc(line) + "\n";
  }
  return s + "</pre>\n";
}

// The page's head, its style, and its heading.
std::string ReportHead(std::size_t boards) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>bbflash-sim: " + std::to_string(boards) + " boards</title>\n<style>\n"
         "body{font-family:sans-serif;margin:1em;}\n"
         "table{border-collapse:collapse;font-size:13px;}\n"
         "th,td{border:1px solid #ccc;padding:2px 6px;text-align:left;vertical-align:top;}\n"
         "td.ok{background:#e5f5e0;} td.bad{background:#fee0d2;}\n"
         "details{margin:0.6em 0;} summary{cursor:pointer;font-weight:bold;}\n"
         "svg text{font-size:11px;font-family:sans-serif;} svg text.tick{text-anchor:middle;}\n"
         "pre.console{font-size:11px;background:#f7f7f7;padding:4px;}\n"
         ".key span{display:inline-block;width:12px;height:12px;margin:0 4px 0 12px;vertical-align:middle;}\n"
         "</style>\n</head>\n<body>\n<h1>bbflash-sim: " +
         std::to_string(boards) + " boards</h1>\n";
}

// The image every board was given (the first row names it).
std::string ImageLine(const std::vector<BoardRow>& rows) {
  // The first row's image columns stand for every board, and with no rows the line is left out.
  if (rows.empty()) return {};
  return "<p>Image " + Esc(rows.front().image_part_number) + ", device ID " + Esc(rows.front().image_device_id) +
         ", SHA-256 <code>" + Esc(rows.front().image_sha256) + "</code>.</p>\n";
}

// The catalogue's table, a row per board linking to its timeline.
std::string BoardTable(const std::vector<BoardRow>& rows) {
  std::string h = "<table id=\"boards\">\n<tr><th>board</th><th>adapter</th><th>device ID / image's</th><th>part</th>"
                  "<th>outcome</th><th>cause</th><th>virtual time</th><th>time at risk</th><th>image P/N</th>"
                  "<th>image SHA-256</th></tr>\n";
  // The anchor #board-i matches the id BoardDetails gives the i-th section. The SHA-256 column
  // shows the first 16 characters followed by an ellipsis.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const BoardRow& r = rows[i];
    h += "<tr data-board=\"" + Esc(r.name) + "\"><td><a href=\"#board-" + std::to_string(i) + "\">" + Esc(r.file) +
         "</a></td><td>" + Esc(r.adapter) + "</td><td>" + Esc(r.device_id) + " / " + Esc(r.image_device_id) +
         "</td><td>" + Esc(r.part) + "</td><td class=\"" + (r.ok ? "ok" : "bad") + "\">" + Esc(r.outcome) +
         "</td><td><b>" + Esc(r.cause) + "</b>: " + Esc(r.cause_text) + "</td><td>" + MsText(r.virtual_time) +
         "</td><td>" + MsText(r.at_risk) + "</td><td>" + Esc(r.image_part_number) + "</td><td><code>" +
         Esc(r.image_sha256.substr(0, 16)) + "&hellip;</code></td></tr>\n";
  }
  return h + "</table>\n";
}

// What the timelines' colours mean.
std::string ColourKey() {
  std::string h = "<p class=\"key\">Phases:";
  for (const RunPhase p : {RunPhase::Scan, RunPhase::Listing, RunPhase::Idle, RunPhase::Identification, RunPhase::Erase,
                           RunPhase::Program, RunPhase::Verify, RunPhase::Restart}) {
    h += "<span style=\"background:" + std::string(PhaseColour(p)) + "\"></span>" + RunPhaseName(p);
  }
  return h + "<span style=\"background:#807dba\"></span>a wait the updater asked for"
             "<span style=\"background:#d62728\"></span>the board's own bytes at risk"
             "<span style=\"background:#2ca02c\"></span>a recovery record (removed)"
             "<span style=\"background:#ff7f0e\"></span>a recovery record kept</p>\n";
}

// Per board, folded: the updater's line, the timeline and the console.
std::string BoardDetails(const std::vector<BoardRow>& rows, const std::vector<BoardRun>& runs) {
  std::string h;
  // Stops at the shorter of the two lists, so a row without a run gets a table row but no folded
  // section.
  for (std::size_t i = 0; i < rows.size() && i < runs.size(); ++i) {
    h += "<details class=\"board\" id=\"board-" + std::to_string(i) + "\"><summary>" + Esc(rows[i].file) + ": " +
         Esc(rows[i].outcome) + ", " + Esc(rows[i].cause) + "</summary>\n<p>" + Esc(rows[i].reason) + "</p>\n" +
         TimelineSvg(rows[i], runs[i]) + ConsoleText(runs[i]) + "</details>\n";
  }
  return h;
}

// #all opens every timeline; each drawn timeline is marked (for a look from
// a headless browser).
constexpr const char* ReportScript =
    "<script>\n"
    "if (location.hash === '#all') document.querySelectorAll('details.board').forEach(d => d.open = true);\n"
    "window.addEventListener('load', () => {\n"
    "  document.querySelectorAll('svg.timeline').forEach(s => {\n"
    "    const b = s.getBBox();\n"
    "    if (b.width > 0 && b.height > 0 && s.querySelectorAll('rect.phase').length > 0) s.setAttribute('data-drawn', 'yes');\n"
    "  });\n"
    "});\n"
    "</script>\n</body>\n</html>\n";

}  // namespace

std::string ReportHtml(const std::vector<BoardRow>& rows, const std::vector<BoardRun>& runs) {
  // The parts are joined in page order, and ReportScript also closes body and html.
  return ReportHead(rows.size()) + ImageLine(rows) + BoardTable(rows) + ColourKey() + BoardDetails(rows, runs) +
         ReportScript;
}

}  // namespace bbflash::simrun
