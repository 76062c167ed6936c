// The one style sheet of the pages, served from memory.
#include "html.h"
#include "views.h"

namespace {

constexpr const char* kStyleSheet = R"css(
body { font-family: system-ui, sans-serif; margin: 0; color: #1b1b1b; background: #fafafa; }
header { background: #1d3f6e; padding: 0.6em 1.2em; }
header a.home { color: #fff; font-weight: bold; text-decoration: none; }
main { padding: 0.5em 1.2em 2em; max-width: 72em; }
footer { padding: 1em 1.2em; color: #666; font-size: 0.85em; }
h1 { font-size: 1.5em; margin: 0.6em 0 0.3em; }
h2 { font-size: 1.2em; margin-top: 1.4em; }
h3 { font-size: 1em; margin-top: 1.2em; }
table { border-collapse: collapse; margin: 0.6em 0; background: #fff; }
th, td { padding: 0.3em 0.6em; border-bottom: 1px solid #e3e3e3; text-align: left;
         vertical-align: middle; }
thead th { background: #eef2f7; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
a { color: #1d4f9e; }
a.sort { color: inherit; }
tr.mine td { background: #ffe8d6; font-weight: bold; }
tr.differs th { color: #b03a00; }
td.diff { background: #fff3c4; }
.summary { color: #444; }
.held, .held-reason { color: #8a4b00; }
.held-reason { background: #fff3e0; padding: 0.6em; border-left: 4px solid #d9480f; }
.empty { background: #eef2f7; padding: 1em; }
.error { color: #a00; }
form.filters { margin: 0.8em 0; display: flex; flex-wrap: wrap; gap: 0.6em; align-items: center; }
nav.pager { margin: 0.6em 0; }
dl.figures { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em; }
dl.figures dd { margin: 0; font-variant-numeric: tabular-nums; }
svg.chart, svg.bars { background: #fff; border: 1px solid #e3e3e3; display: block;
  width: 100%; height: auto; }
svg.chart { max-width: 480px; }
svg.bars { max-width: 680px; }
ul.legend { list-style: none; padding: 0; margin: 0.4em 0 1em; display: flex; flex-wrap: wrap;
  gap: 0.3em 1.2em; font-size: 0.9em; }
.key { display: inline-block; width: 0.9em; height: 0.9em; margin-right: 0.35em;
  vertical-align: -0.1em; }
.key-mine { background: #d9480f; border-radius: 50%; }
.key-other { background: #7aa6d8; }
.key.round { border-radius: 50%; }
.key-median { width: 0; height: 1em; border-left: 2px dashed #1d3f6e; margin: 0 0.5em 0 0.3em; }
code { background: #eef2f7; padding: 0 0.2em; }
)css";

}  // namespace

PageAnswer style_sheet() {
  PageAnswer answer;
  answer.status = 200;
  answer.content_type = "text/css; charset=utf-8";
  answer.headers.emplace_back("Cache-Control", "public, max-age=3600");
  answer.body = kStyleSheet;
  return answer;
}
