#!/usr/bin/python3
"""The pages in a real headless browser against a real server and a seeded
database, each at a desktop's 1280 px and a phone's 390 and 320 px:
catches a leaderboard whose order or figures differ from the data, a
made-up upload that is ranked, a listing whose first row's name or main
figure is off the first screen, a chart mark that is not where its score
is on the axis, chart text under 12 px, a page that scrolls sideways, a
model named by its lower-case key, a held-back count that explains
nothing, a removal page that does not say what it removes, a comparison
that cannot be reached without typing ids, a hostile CPU name that runs as
script or adds an element, and any accessibility violation axe-core finds.
Saves a screenshot of each page at each width.

usage: browser_test.py --seed SEED_TOOL --out DIR --server SARVOLIN_SERVER
Exit 77 (skipped) when chromium, chromedriver or python3-selenium is missing.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "audit")]
import audit_tools  # noqa: E402
import site_tools  # noqa: E402

SKIP = 77

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    print(f"SKIP: python3-selenium is not installed ({audit_tools.CHROMIUM_PACKAGES})")
    sys.exit(SKIP)

SAMPLE_VERSION = "2.0.0"
HOSTILE_CPU = "<script>alert(1)</script>"
HOSTILE_OS = '"><img src=x onerror=alert(1)>'
ALPHA = "Alpha(R) X1 CPU"  # shown for the key "alpha x1"
GAMMA_CPU = "Gamma(TM) Z3 Processor @ 2.50GHz"  # uploaded twice by the test
GAMMA = "Gamma(TM) Z3 Processor"
# A made-up upload: a real model's name, a score no machine reaches.
FAKE_CPU = "Intel(R) Core(TM) i3-1005G1 CPU"
FAKE_SCORE = 999999999.0
# The generated version, whose many models give a per-thread ceiling.
GENERATED_VERSION = "1.10.0"
MIN_CHART_TEXT_PX = 12
WIDTHS = [1280, 390, 320]
# A mark may sit this far from where the ticks put its score: half a pixel
# of rounding in the chart, and the scaling of the chart to its box.
PLACE_TOLERANCE_PX = 1.5


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def upload(base, cpu, score):
    """One result through the API; (id, token)."""
    answer = site_tools.upload(base, cpu, score, version=SAMPLE_VERSION)
    return answer["id"], answer["delete_token"]


def open_browser(work, chromium, driver_path):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in audit_tools.chromium_flags() + ["--window-size=1280,1400",
                                                "--user-data-dir=" + os.path.join(work, "profile")]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(30)
    return driver


def set_width(driver, width, height=None):
    """The viewport of a desktop window or of a phone (which obeys the
    pages' viewport meta tag), `width` CSS pixels wide."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height or (1000 if width > 600 else 844),
        "deviceScaleFactor": 1, "mobile": width <= 600})


class Visit:
    """The checks every page gets at one width."""

    def __init__(self, driver, out, width, axe):
        self.driver = driver
        self.out = out
        self.width = width
        self.axe = axe  # axe-core's source, and the violations found so far

    def get(self, url, name):
        self.driver.get(url)
        self.page(name)

    def follow(self, act, seconds=10):
        """Runs `act`, a click or a submit that loads another page, and
        returns once that page has replaced this one and finished loading:
        neither a click on a form's button nor submit() waits for it. The
        old page is marked in its window object, which a new page lacks."""
        self.driver.execute_script("window.__leaving = true;")
        act()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                if self.driver.execute_script(
                        "return !window.__leaving && document.readyState === 'complete';"):
                    return
            except WebDriverException:
                pass  # asked between two documents
            time.sleep(0.05)
        fail("no new page came after a click")

    def page(self, name):
        """What holds on every page: nothing injected, no sideways scroll,
        every chart's marks on their axis; then a screenshot."""
        where = f"{name} at {self.width} px"
        no_injection(self.driver, where)
        inner, scroll = self.driver.execute_script(
            "return [window.innerWidth, document.scrollingElement.scrollWidth];")
        check(inner == self.width, f"{where}: the viewport is {inner} px wide")
        check(scroll <= inner, f"{where}: the page scrolls sideways ({scroll} > {inner} px)")
        for chart in self.driver.find_elements(By.CSS_SELECTOR, "svg.chart"):
            marks_on_axis(self.driver, chart, where)
        smallest = self.driver.execute_script(SMALLEST_CHART_TEXT_JS)
        check(smallest is None or smallest >= MIN_CHART_TEXT_PX,
              f"{where}: chart text drawn at {smallest} px")
        check(not self.driver.execute_script(WIDER_CONTROLS_JS),
              f"{where}: a form control wider than its box")
        for violation in audit_tools.axe_violations(self.driver, self.axe.source):
            self.axe.found.append((where, violation))
        self.screenshot(name)

    def screenshot(self, name):
        """The whole page, not only the first screen of it."""
        height = self.driver.execute_script("return document.documentElement.scrollHeight;")
        set_width(self.driver, self.width, min(height, 6000))
        path = os.path.join(self.out, f"{name}-{self.width}.png")
        check(self.driver.save_screenshot(path), f"screenshot {path} not saved")
        set_width(self.driver, self.width)

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def on_first_screen(self, selectors, what, reached=None):
        """The first element of each selector lies inside the first screen,
        wholly, without scrolling either way; with `reached`, the screen
        that scrolling down to that element shows, still without sideways
        scrolling."""
        if reached:
            self.driver.execute_script("arguments[0].scrollIntoView(true);",
                                       self.driver.find_element(By.CSS_SELECTOR, reached))
        for selector in selectors:
            found = self.driver.find_elements(By.CSS_SELECTOR, selector)
            check(found, f"{what} at {self.width} px: no {selector}")
            box = self.driver.execute_script(
                "const r = arguments[0].getBoundingClientRect();"
                "return [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight];", found[0])
            left, top, right, bottom, width, height = box
            check(left >= 0 and top >= 0 and right <= width and bottom <= height,
                  f"{what} at {self.width} px: {selector} lies at {box[:4]}, off the first "
                  f"screen of {width}x{height}")
        self.driver.execute_script("window.scrollTo(0, 0);")


# The size chart text is drawn at on the screen: its font size times the
# scale its SVG applies; null when the page has no chart text.
SMALLEST_CHART_TEXT_JS = """
let smallest = null;
for (const t of document.querySelectorAll('svg text')) {
  const size = parseFloat(getComputedStyle(t).fontSize) * t.getScreenCTM().a;
  smallest = smallest === null ? size : Math.min(smallest, size);
}
return smallest;
"""

# True when a select or input sticks out past the form or box around it.
WIDER_CONTROLS_JS = """
for (const c of document.querySelectorAll('select, input')) {
  const box = c.closest('form, fieldset, .table-box, main');
  if (c.type === 'hidden' || !box) continue;
  if (c.getBoundingClientRect().right > box.getBoundingClientRect().right + 0.5) return true;
}
return false;
"""


def no_injection(driver, where):
    """No alert open, no element the hostile names could have added."""
    try:
        text = driver.switch_to.alert.text
        fail(f"{where}: an alert opened ({text})")
    except NoAlertPresentException:
        pass
    check(not driver.find_elements(By.TAG_NAME, "img"), f"{where}: an injected <img>")
    check(not driver.find_elements(By.TAG_NAME, "script"), f"{where}: a <script> element")


# The centre x on screen of each tick and mark of one chart, with its number.
PLACES_JS = """
const chart = arguments[0];
const centre = e => { const r = e.getBoundingClientRect(); return r.left + r.width / 2; };
const ticks = [...chart.querySelectorAll('g.tick')].map(
    t => [parseFloat(t.dataset.value), centre(t.querySelector('line'))]);
const marks = [...chart.querySelectorAll('circle.mark, circle.mine, line.mine, line.median')].map(
    m => [m.getAttribute('class'), parseFloat(m.dataset.score || m.dataset.value), centre(m)]);
return [ticks, marks];
"""


def marks_on_axis(driver, chart, where):
    """Each mark, the median and the result's own mark where the axis's
    ticks put its score, from the drawn elements' geometry."""
    ticks, marks = driver.execute_script(PLACES_JS, chart)
    check(len(ticks) >= 3, f"{where}: {len(ticks)} axis ticks; the ends alone are no scale")
    (v0, x0), (v1, x1) = ticks[0], ticks[-1]
    check(x1 > x0, f"{where}: the axis runs backwards")
    for i in range(1, len(ticks)):
        check(ticks[i][0] > ticks[i - 1][0] and ticks[i][1] > ticks[i - 1][1],
              f"{where}: ticks out of order {ticks}")
    check(any(kind == "median" for kind, _, _ in marks), f"{where}: no median line")
    for kind, value, x in marks:
        expected = x0 + (value - v0) / (v1 - v0) * (x1 - x0)
        check(abs(x - expected) <= PLACE_TOLERANCE_PX,
              f"{where}: the {kind} of {value} is at {x:.1f} px, not at {expected:.1f} px")


def cells(driver, selector):
    return [e.text for e in driver.find_elements(By.CSS_SELECTOR, selector)]


def first_answers(base):
    """Headers and statuses, before a browser is involved."""
    headers = urllib.request.urlopen(base + "/", timeout=5).headers
    check("default-src 'none'" in headers.get("Content-Security-Policy", ""), "no CSP")
    check("frame-ancestors 'none'" in headers.get("Content-Security-Policy", ""),
          "no frame-ancestors")
    check(headers.get("X-Frame-Options") == "DENY", "no X-Frame-Options")
    check(headers.get("X-Content-Type-Options") == "nosniff", "no nosniff")
    check(headers.get("Referrer-Policy") == "no-referrer", "no Referrer-Policy")
    check(len(headers.get_all("X-Content-Type-Options")) == 1, "nosniff given twice")
    for path, status in [("/?threads=0", 400), ("/results/0000000000099", 404),
                         ("/compare?ids=0000000000001,zz", 400),
                         ("/results/0000000000099/remove?token=x", 404)]:
        try:
            urllib.request.urlopen(base + path, timeout=5)
            fail(f"{path} answered 200")
        except urllib.error.HTTPError as error:
            check(error.code == status, f"{path} answered {error.code}, not {status}")
            if path.endswith("remove?token=x"):
                check(error.headers.get("Content-Security-Policy"), "removal page without CSP")
    csv = urllib.request.urlopen(base + "/?version=" + SAMPLE_VERSION + "&format=csv", timeout=5)
    check(csv.headers.get_content_type() == "text/csv", "CSV content type")
    check("\r\nalpha x1,11,600.00,200.00,1000.00,1100.00," in csv.read().decode(), "CSV row")


def leaderboard_and_held(v, base, fakes):
    v.get(base + "/?version=" + SAMPLE_VERSION, "leaderboard")
    models = cells(v.driver, "#leaderboard td.name")
    # Names as the machines wrote them, without the clock; the key only
    # groups. Alpha X1's eleven results rank; the models of one or two
    # results come after it, unranked. The made-up upload is held: its
    # version has no ceiling of its own and is judged by the generated
    # version's.
    check(models[0] == ALPHA and models[1].startswith("Beta Y2") and
          models[2:] == [GAMMA, HOSTILE_CPU, '=HYPERLINK("http://x","y")'],
          f"leaderboard models {models}")
    medians = cells(v.driver, "#leaderboard td.median")
    check(medians == ["600.00", "5000.00", "1100.00", "50.00", "10.00"], f"medians {medians}")
    ranks = cells(v.driver, "#leaderboard td.rank")
    check(ranks[0] == "1" and all(rank.startswith("\u2013") for rank in ranks[1:]),
          f"only the first model is ranked: {ranks}")
    check(v.driver.find_element(By.CSS_SELECTOR, "#leaderboard tr.few td.count").text ==
          "1 result", "a model of one result says so")
    v.on_first_screen(["#leaderboard tbody tr td.name", "#leaderboard tbody tr td.median"],
                      "the leaderboard's first row")
    check(not v.driver.find_elements(By.CSS_SELECTOR, "a.sort[data-sort='per_thread']"),
          "a per-thread column")
    check(v.text("held-link") == "2 results held back.", "held count")
    check("16 results of sarvolin 2.0.0" in v.text("summary"), "summary line")
    v.follow(lambda: v.driver.find_element(By.ID, "held-link").click())
    v.page("held")
    reasons = cells(v.driver, "#held-results td.reason")
    check(len(reasons) == 2 and "of sarvolin " + GENERATED_VERSION + " with" in reasons[0] and
          reasons[1] == "Its score is far above the other results of this model.",
          f"held reasons {reasons}")
    check(cells(v.driver, "#held-results td.score") == ["999999999.00", "99999.00"],
          "the held scores")
    v.on_first_screen(["#held-results tbody td.lead", "#held-results tbody td.score"],
                      "the held list's first row")
    check("more than 6 spreads away from their median" in v.text("rule"), "the rule in words")
    check("per-thread median" in v.text("rule-ceiling"), "the ceiling in words")
    v.follow(lambda: v.driver.find_element(By.ID, "back").click())
    check(v.driver.find_elements(By.ID, "leaderboard"), "back from the held page")

    # The made-up score on the generated version, where enough models give
    # a ceiling: held on its first upload, with the reason on its page.
    v.get(base + "/held?version=" + GENERATED_VERSION, "held-generated")
    held_scores = cells(v.driver, "#held-results td.score")
    check("999999999.00" in held_scores, f"the made-up upload is not held: {held_scores}")
    v.get(base + "/results/" + fakes[GENERATED_VERSION], "result-made-up")
    check("per thread" in v.text("held-reason"), "the reason: " + v.text("held-reason"))
    # The default leaderboard is the established version's, whatever newer
    # version an upload names, and says so.
    v.get(base + "/", "leaderboard-generated")
    check("of sarvolin " + GENERATED_VERSION + " in" in v.text("summary"),
          "the default version: " + v.text("summary"))
    check("newest version with at least 10 counted results" in v.text("version-rule"),
          "the default version's rule: " + v.text("version-rule"))
    check(FAKE_CPU not in cells(v.driver, "#leaderboard td.name"), "the held fake on the board")
    v.on_first_screen(["#leaderboard tbody tr td.name", "#leaderboard tbody tr td.median"],
                      "the big leaderboard's first row")


def result_of_one(v, base):
    v.get(base + "/results/000000000000c", "result-one")
    check(len(v.driver.find_elements(By.CSS_SELECTOR, "svg.chart circle.mine")) == 1,
          "one result: its own mark")
    check(not v.driver.find_elements(By.CSS_SELECTOR, "svg.chart circle.mark"), "no other marks")
    check(v.text("against-median").startswith("The only counted result of this model"),
          "one result against its median")


def result_of_two(v, base, gamma_low):
    v.get(base + "/results/" + gamma_low, "result-two")
    check(v.text("against-median") == "9 % below this model's median (1100.00).",
          "against the median of two: " + v.text("against-median"))
    check(len(v.driver.find_elements(By.CSS_SELECTOR, "svg.chart circle")) == 2, "two marks")
    mine = v.driver.find_element(By.CSS_SELECTOR, "svg.chart circle.mine")
    check(mine.get_attribute("data-score") == "1000.00", "the own mark is the lower one")
    legend = v.text("legend")
    check("this result (1000.00)" in legend and "median (1100.00)" in legend, "legend " + legend)
    check(v.driver.find_element(By.CSS_SELECTOR, "tr[data-field='model_key'] td").text == GAMMA,
          "the model's name in its capitals")


def model_and_result_of_many(v, base):
    """The leaderboard's most common model of the generated version: a
    histogram, with the result's own mark inside the bin drawn for it."""
    v.get(base + "/?version=1.10.0&sort=count&order=desc", "leaderboard-many")
    top = v.driver.find_element(By.CSS_SELECTOR, "#leaderboard td.name a")
    check(top.text[0].isupper() and top.text != top.text.lower(),
          f"a generated model named in its capitals, not as {top.text!r}")
    v.follow(lambda: top.click())
    v.page("model-many")
    check(v.driver.find_elements(By.CSS_SELECTOR, "svg.chart rect.bin"), "a histogram")
    check(not v.driver.find_elements(By.CSS_SELECTOR, "svg.chart circle"), "no single marks")
    v.follow(lambda: v.driver.find_element(By.CSS_SELECTOR, "#results tbody tr a").click())
    v.page("result-many")
    mine = v.driver.find_element(By.CSS_SELECTOR, "svg.chart line.mine")
    marked = v.driver.find_elements(By.CSS_SELECTOR, "svg.chart rect[data-marked='true']")
    check(len(marked) == 1, "one marked bin")
    x = mine.rect["x"] + mine.rect["width"] / 2
    check(marked[0].rect["x"] - 1 <= x <= marked[0].rect["x"] + marked[0].rect["width"] + 1,
          "the own mark lies inside its bin")
    check(" % " in v.text("against-median") or v.text("against-median").startswith("Equal"),
          "against the median: " + v.text("against-median"))


def model_page_and_compare(v, base):
    """Alpha x1's eleven results as marks; two of them ticked and compared."""
    v.get(base + "/?version=" + SAMPLE_VERSION, "leaderboard")
    v.follow(lambda: v.driver.find_element(By.LINK_TEXT, ALPHA).click())
    v.page("model")
    v.on_first_screen(["#split-os tbody td.lead", "#split-os tbody td:nth-child(3)"],
                      "the model's first split", reached="#split-os")
    v.on_first_screen(["#results tbody td.id", "#results tbody td.score"],
                      "the model's first result", reached="#results")
    check(v.driver.find_element(By.TAG_NAME, "h1").text == ALPHA, "heading in capitals")
    check(v.text("median") == "600.00", "model median")
    check(len(v.driver.find_elements(By.CSS_SELECTOR, "svg.chart circle.mark")) == 11,
          "eleven marks")
    boxes = v.driver.find_elements(By.CSS_SELECTOR, "#results input[type='checkbox']")
    check(len(boxes) == 11, f"{len(boxes)} result rows to choose from")
    boxes[0].click()   # 1100.00
    boxes[4].click()   # 700.00
    v.follow(lambda: v.driver.find_element(By.ID, "compare-chosen").click())
    v.page("compare")
    v.on_first_screen(["#compare tr[data-field='score'] td:last-child",
                       "#compare tr[data-field='ratio'] td:last-child"],
                      "the compared scores")
    ratios = cells(v.driver, "#compare td.ratio")
    check(ratios == ["1.00\u00d7", "0.64\u00d7"], f"ratios {ratios}")
    differs = [e.get_attribute("data-field")
               for e in v.driver.find_elements(By.CSS_SELECTOR, "#compare tr.differs")]
    check("score" in differs and "sarvolin_version" not in differs, f"differences {differs}")
    check(len(v.driver.find_elements(By.CSS_SELECTOR, "svg.bars rect.bar")) == 2, "bars")

    # One id: the page offers the model's nearest results to pick from.
    v.get(base + "/compare?ids=0000000000007", "compare-one")
    choices = v.driver.find_elements(By.CSS_SELECTOR, "#choices input[type='checkbox']")
    check(len(choices) == 10, f"{len(choices)} results offered")
    choices[0].click()
    v.follow(lambda: choices[0].find_element(By.XPATH, "ancestor::form").submit())
    ratios = cells(v.driver, "#compare td.ratio")
    check(ratios == ["1.00\u00d7", "0.86\u00d7"], f"the offered result compared: {ratios}")


def removal(v, base, result_id, token, remove):
    """The removal link's page names the result; keeping it goes back,
    removing it says so and the result is gone."""
    v.get(f"{base}/results/{result_id}/remove?token={token}", "removal")
    subject = v.text("subject")
    check("1200.00" in subject and GAMMA_CPU in subject and "UTC" in subject,
          "the removal page names the result: " + subject)
    check(v.driver.find_elements(By.CSS_SELECTOR, "header a.home"), "removal in the site's frame")
    if not remove:
        v.follow(lambda: v.driver.find_element(By.ID, "keep").click())
        check(v.driver.find_element(By.CSS_SELECTOR, "tr[data-field='score'] td").text ==
              "1200.00", "kept: back on the result page")
        return
    v.follow(lambda: v.driver.find_element(By.CSS_SELECTOR, "form.removal button").click())
    v.page("removed")
    check("is gone for good" in v.text("removed"), "the outcome")
    v.driver.get(f"{base}/results/{result_id}")
    check("No result" in v.driver.title or "Not found" in v.driver.title, "the result is gone")


def hostile(v, base):
    v.get(base + "/results/000000000000d", "hostile-result")
    cpu = v.driver.find_element(By.CSS_SELECTOR, "tr[data-field='cpu'] td").text
    check(cpu == HOSTILE_CPU, f"hostile cpu shown as {cpu!r}")
    model_link = v.driver.find_element(By.CSS_SELECTOR, "tr[data-field='model_key'] a")
    v.follow(lambda: model_link.click())
    v.page("hostile-model")
    check(v.driver.find_element(By.TAG_NAME, "h1").text == HOSTILE_CPU, "hostile heading")
    check(HOSTILE_OS in v.text("split-os"), "hostile os as text")
    v.get(base + "/?threads=0", "bad-request")
    check("threads" in v.driver.find_element(By.CSS_SELECTOR, "p.error").text, "400 names it")
    v.get(base + "/results/0000000000099", "not-found")
    check("No result" in v.driver.title or "Not found" in v.driver.title, "404 says so")
    v.get(base + "/compare", "compare-empty")
    check(v.driver.find_elements(By.ID, "typed-ids"), "ids can be typed")


class Axe:
    def __init__(self, source):
        self.source = source
        self.found = []  # (where, violation)


def run(args):
    os.makedirs(args.out, exist_ok=True)
    chromium, driver_path, missing = audit_tools.find_chromium()
    if missing:
        print("SKIP: " + missing)
        sys.exit(SKIP)
    missing = audit_tools.install_packages(args.node_packages)
    if missing:
        print("SKIP: " + missing)
        sys.exit(SKIP)
    axe = Axe(audit_tools.axe_source(args.node_packages))
    work = tempfile.mkdtemp(prefix="sv-pages-browser-")
    database = os.path.join(work, "results.db")
    seeded = subprocess.run([args.seed, "--database", database, "--count", "3000",
                             "--samples", SAMPLE_VERSION], capture_output=True, text=True,
                            timeout=60)
    check(seeded.returncode == 0, "seeding failed: " + seeded.stderr)
    process, base = site_tools.start_server(args.server, database, work)
    driver = None
    try:
        gamma_low, _ = upload(base, GAMMA_CPU, 1000)
        gamma_high, gamma_token = upload(base, GAMMA_CPU, 1200)
        fakes = {version: site_tools.upload(base, FAKE_CPU, FAKE_SCORE, version=version)["id"]
                 for version in (SAMPLE_VERSION, GENERATED_VERSION)}
        first_answers(base)
        driver = open_browser(work, chromium, driver_path)
        for width in WIDTHS:
            set_width(driver, width)
            v = Visit(driver, args.out, width, axe)
            leaderboard_and_held(v, base, fakes)
            result_of_one(v, base)
            result_of_two(v, base, gamma_low)
            model_and_result_of_many(v, base)
            model_page_and_compare(v, base)
            hostile(v, base)
            removal(v, base, gamma_high, gamma_token, remove=width == WIDTHS[-1])
    finally:
        if driver:
            driver.quit()
        site_tools.stop_server(process)
        shutil.rmtree(work, ignore_errors=True)
    for where, violation in axe.found:
        print(f"axe: {where}: {violation['id']} ({violation['impact']}) at "
              + "; ".join(violation["targets"]))
    check(not axe.found, f"{len(axe.found)} accessibility violations (axe-core)")
    print("PASS: pages in the browser at " + ", ".join(f"{w} px" for w in WIDTHS) +
          ", no accessibility violation; screenshots in " + args.out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--node-packages", required=True,
                        help="the folder the pinned npm packages are installed in")
    args = parser.parse_args()
    run(args)


if __name__ == "__main__":
    main()
