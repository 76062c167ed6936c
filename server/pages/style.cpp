// The one style sheet of the pages, served from memory.
#include "html.h"
#include "views.h"

namespace {

// Holds the pages' whole CSS as one raw string literal, so quotes and backslashes stand as they
// are; the text ends at the first closing parenthesis followed by the css delimiter and a quote.
// Two media queries split at 40em: the wide one starts at 40.01em so that both never apply at
// once, and a changed breakpoint has to move in both. The phone block stands last because, at
// equal specificity, the later rule wins. There table.cards td clears backgrounds and outweighs
// td.diff, hence the repeated diff colour. Card captions come from each cell's data-label
// attribute, which the page markup must supply.
constexpr const char* kStyleSheet = R"css(
* { box-sizing: border-box; }
body { font-family: system-ui, sans-serif; margin: 0; color: #1b1b1b; background: #fafafa; }
header { background: #1d3f6e; padding: 0.6em 1.2em; }
header a.home { color: #fff; font-weight: bold; text-decoration: none; }
main { padding: 0.5em 1.2em 2em; max-width: 72em; }
footer { padding: 1em 1.2em; color: #666; font-size: 0.85em; }
h1 { font-size: 1.5em; margin: 0.6em 0 0.3em; }
h2 { font-size: 1.2em; margin-top: 1.4em; }
h3 { font-size: 1em; margin-top: 1.2em; }
h1, h2, h3, p, li, dd, legend, label { overflow-wrap: break-word; }
/* A table wider than the screen scrolls inside its box, never the page; the
   box takes the keyboard's focus so that it can be scrolled without a mouse. */
.table-box { max-width: 100%; overflow-x: auto; margin: 0.6em 0; }
.table-box:focus-visible { outline: 2px solid #1d4f9e; outline-offset: 2px; }
table { border-collapse: collapse; background: #fff; }
th, td { padding: 0.3em 0.6em; border-bottom: 1px solid #e3e3e3; text-align: left;
         vertical-align: middle; }
table.fields td, #held-results td.reason { overflow-wrap: anywhere; min-width: 8em; }
/* On a wide screen listings keep a row to one line and scroll in their box
   instead; a phone shows them as cards (below). */
@media (min-width: 40.01em) {
  table.results td, table.split td, #leaderboard td { white-space: nowrap; }
}
thead th { background: #eef2f7; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
a { color: #1d4f9e; }
a.sort { color: inherit; }
tr.mine td { background: #ffe8d6; font-weight: bold; }
tr.differs th { color: #b03a00; }
td.diff { background: #fff3c4; }
.summary { color: #444; }
.held, .held-reason { color: #8a4b00; }
.held a { color: inherit; }
.held-reason { background: #fff3e0; padding: 0.6em; border-left: 4px solid #d9480f; }
.rule { background: #fff; border: 1px solid #e3e3e3; padding: 0.2em 1em; max-width: 48em; }
.empty { background: #eef2f7; padding: 1em; }
.error { color: #a00; }
.hint { color: #666; }
.visually-hidden { position: absolute; width: 1px; height: 1px; overflow: hidden;
  clip: rect(0 0 0 0); white-space: nowrap; }
form.filters { margin: 0.8em 0; display: flex; flex-wrap: wrap; gap: 0.6em; align-items: center; }
/* A label and its control shrink together, so a select with a long option
   never widens the page. */
form.filters label { min-width: 0; max-width: 100%; }
form.filters select { max-width: 16em; }
input, select, button { font: inherit; max-width: 100%; }
.few { color: #555; }
.ranking { color: #444; }
#typed-ids, form.compare input { width: 30em; }
form.removal { margin: 1em 0; display: flex; flex-wrap: wrap; gap: 1em; align-items: center; }
button.danger { background: #a61b00; color: #fff; border: 0; padding: 0.5em 1em; border-radius: 3px; }
fieldset { border: 1px solid #e3e3e3; background: #fff; margin: 0.6em 0; }
ul.choices { list-style: none; padding: 0; margin: 0; }
ul.choices li { padding: 0.15em 0; }
nav.pager { margin: 0.6em 0; }
dl.figures { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em; }
dl.figures dd { margin: 0; font-variant-numeric: tabular-nums; }
svg.chart, svg.bars { background: #fff; border: 1px solid #e3e3e3; display: block;
  width: 100%; max-width: 480px; }
svg.bars { border: 0; background: none; }
svg text { fill: #1b1b1b; }
ul.legend { list-style: none; padding: 0; margin: 0.4em 0 1em; display: flex; flex-wrap: wrap;
  gap: 0.3em 1.2em; font-size: 0.9em; }
.key { display: inline-block; width: 0.9em; height: 0.9em; margin-right: 0.35em;
  vertical-align: -0.1em; }
.key-mine { background: #d9480f; border-radius: 50%; }
.key-other { background: #7aa6d8; }
.key.round { border-radius: 50%; }
.key-median { width: 0; height: 1em; border-left: 2px dashed #1d3f6e; margin: 0 0.5em 0 0.3em; }
code { background: #eef2f7; padding: 0 0.2em; overflow-wrap: anywhere; }
@media (max-width: 40em) {
  header, main, footer { padding-left: 0.7em; padding-right: 0.7em; }
  th, td { padding: 0.25em 0.4em; }
  h1 { font-size: 1.3em; margin-top: 0.4em; }
  p { margin: 0.5em 0; }
  /* The filters two to a line, each select as wide as its half. */
  form.filters { display: grid; grid-template-columns: 1fr 1fr; gap: 0.3em 0.6em; }
  form.filters label { display: flex; flex-direction: column; font-size: 0.9em; }
  form.filters label.search { grid-column: 1 / -1; }
  form.filters select, form.filters input { width: 100%; max-width: none; }
  /* Listings as cards: a row's name on a line of its own, its figures under
     it, each named; the headings stay as one line of sort links. */
  table.cards, table.cards thead, table.cards tbody { display: block; width: 100%; }
  table.cards tr { display: flex; flex-wrap: wrap; align-items: baseline; gap: 0.15em 0.9em;
    padding: 0.45em 0.4em; border-bottom: 1px solid #e3e3e3; }
  table.cards thead tr { background: #eef2f7; font-size: 0.9em; }
  table.cards th, table.cards td { display: block; border: 0; padding: 0; white-space: normal;
    text-align: left; background: none; }
  table.cards .lead { flex: 1 1 calc(100% - 4.5em); min-width: 0; font-weight: 600; overflow-wrap: anywhere; }
  table.cards td.reason { flex: 1 1 100%; }
  table.cards td[data-label]::before { content: attr(data-label) " "; color: #555;
    font-size: 0.85em; font-weight: normal; }
  table.cards td.spread-cell { flex: 1 1 100%; order: 1; }
  table.compare td { flex: 0 1 auto; }
  table.cards td.diff { background: #fff3c4; }
  /* Links and boxes a finger can hit: 24 px at least, apart from inline
     links in running text. */
  table.cards a, nav.pager a { display: inline-block; min-height: 24px; line-height: 24px; }
  table.cards input[type="checkbox"] { width: 24px; height: 24px; margin: 0; }
  /* Where the headings hold no sort link, each cell names itself. */
  table.split thead, #held-results thead { position: absolute; width: 1px; height: 1px;
    overflow: hidden; clip: rect(0 0 0 0); }
}
)css";

}  // namespace

// The view points into the literal, which lives as long as the program, so a caller may keep it
// without copying and must not free it. Its length is counted up to the terminating null, so a
// null byte put into the sheet would cut off everything after it.
std::string_view style_sheet_text() { return kStyleSheet; }
