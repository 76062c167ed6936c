#!/usr/bin/python3
"""The pages in a real headless browser against a real server and a seeded
database: catches a leaderboard whose order or figures differ from the data,
a missing mark on a result's bar, a broken link between the pages, a
comparison without its differences, and a hostile CPU name that runs as
script or adds an element. Saves a screenshot of each page.

usage: browser_test.py --seed SEED_TOOL --out DIR --server SARVOLIN_SERVER
Exit 77 (skipped) when chromium, chromedriver or python3-selenium is missing.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
PACKAGES = "apt-get install chromium chromium-driver python3-selenium"

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    print(f"SKIP: python3-selenium is not installed ({PACKAGES})")
    sys.exit(SKIP)

SAMPLE_VERSION = "2.0.0"
HOSTILE_CPU = "<script>alert(1)</script>"
HOSTILE_OS = '"><img src=x onerror=alert(1)>'
ALPHA = "Alpha(R) X1 CPU"  # shown for the key "alpha x1"


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(args, database, work):
    """The server on a loopback port; returns (process, base URL)."""
    port = free_port()
    command = [args.server, "--plain-http", "--listen", f"127.0.0.1:{port}",
               "--database", database, "--secret-file", os.path.join(work, "secret")]
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            urllib.request.urlopen(base + "/", timeout=2).read()
            return process, base
        except (urllib.error.URLError, ConnectionError):
            if process.poll() is not None:
                fail("the server stopped before answering")
            time.sleep(0.1)
    fail("the server did not answer within 30 s")


def stop_server(process):
    if process.stdin:
        process.stdin.close()
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()


def open_browser(work):
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        print(f"SKIP: chromium or chromedriver is missing ({PACKAGES})")
        sys.exit(SKIP)
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1280,1400",
                 "--user-data-dir=" + os.path.join(work, "profile")]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(driver_path), options=options)


def no_injection(driver, where):
    """No alert open, no element the hostile names could have added."""
    try:
        text = driver.switch_to.alert.text
        fail(f"{where}: an alert opened ({text})")
    except NoAlertPresentException:
        pass
    check(not driver.find_elements(By.TAG_NAME, "img"), f"{where}: an injected <img>")
    check(not driver.find_elements(By.TAG_NAME, "script"), f"{where}: a <script> element")


def cells(driver, selector):
    return [e.text for e in driver.find_elements(By.CSS_SELECTOR, selector)]


def shot(driver, out, name):
    path = os.path.join(out, name + ".png")
    check(driver.save_screenshot(path), f"screenshot {path} not saved")


def run(args):
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="sv-pages-browser-")
    database = os.path.join(work, "results.db")
    seeded = subprocess.run([args.seed, "--database", database, "--count", "3000",
                             "--samples", SAMPLE_VERSION], capture_output=True, text=True)
    check(seeded.returncode == 0, "seeding failed: " + seeded.stderr)
    process, base = start_server(args, database, work)
    driver = None
    try:
        headers = urllib.request.urlopen(base + "/", timeout=5).headers
        check("default-src 'none'" in headers.get("Content-Security-Policy", ""), "no CSP")
        check(headers.get("X-Content-Type-Options") == "nosniff", "no nosniff")
        for path, status in [("/?threads=0", 400), ("/results/0000000000099", 404),
                             ("/compare?ids=0000000000001,zz", 400)]:
            try:
                urllib.request.urlopen(base + path, timeout=5)
                fail(f"{path} answered 200")
            except urllib.error.HTTPError as error:
                check(error.code == status, f"{path} answered {error.code}, not {status}")
        csv = urllib.request.urlopen(base + "/?format=csv", timeout=5)
        check(csv.headers.get_content_type() == "text/csv", "CSV content type")
        check("\r\nalpha x1,11,600.00,200.00,1000.00,1100.00," in csv.read().decode(), "CSV row")
        driver = open_browser(work)

        # The leaderboard: the sample version is the newest, so its figures are known.
        driver.get(base + "/")
        no_injection(driver, "leaderboard")
        models = cells(driver, "#leaderboard td.name")
        # Names as the machines wrote them, without the clock; the key only groups.
        check(models[1:] == [ALPHA, HOSTILE_CPU, '=HYPERLINK("http://x","y")']
              and models[0].startswith("Beta Y2"), f"leaderboard models {models}")
        medians = cells(driver, "#leaderboard td.median")
        check(medians == ["5000.00", "600.00", "50.00", "10.00"], f"medians {medians}")
        check(cells(driver, "#leaderboard td.count") == ["1", "11", "1", "1"], "counts")
        check(driver.find_element(By.ID, "held-link").text == "1 result held back.", "held count")
        check("14 results of sarvolin 2.0.0" in driver.find_element(By.ID, "summary").text,
              "summary line")
        check(len(driver.find_elements(By.CSS_SELECTOR, "#leaderboard svg.spread")) == 4,
              "spread bars")
        shot(driver, args.out, "leaderboard")
        driver.find_element(By.ID, "held-link").click()
        reasons = cells(driver, "#held-results td.reason")
        check(reasons == ["Its score is far above the other results of this model."],
              f"held reasons {reasons}")
        check("more than 6 spreads" in driver.find_element(By.ID, "rule").text, "the rule")
        shot(driver, args.out, "held")
        driver.back()

        # Sorting by a column is a link; the older version is one too.
        driver.find_element(By.CSS_SELECTOR, "a.sort[data-sort='median']").click()
        check(cells(driver, "#leaderboard td.median") == ["10.00", "50.00", "600.00", "5000.00"],
              "ascending sort")
        driver.find_element(By.LINK_TEXT, "1.10.0").click()
        check(len(cells(driver, "#leaderboard td.name")) > 4, "generated models on 1.10.0")
        shot(driver, args.out, "leaderboard-1.10.0")

        # The hostile model's own page renders its name as text.
        driver.get(base + "/")
        driver.find_element(By.LINK_TEXT, HOSTILE_CPU).click()
        no_injection(driver, "hostile model page")
        check(driver.find_element(By.TAG_NAME, "h1").text == HOSTILE_CPU, "hostile heading")
        check(HOSTILE_OS in driver.find_element(By.ID, "split-os").text, "hostile os as text")
        shot(driver, args.out, "hostile-model")

        # Leaderboard -> model -> result -> comparison, by the links.
        driver.get(base + "/")
        driver.find_element(By.LINK_TEXT, ALPHA).click()
        no_injection(driver, "model page")
        check(driver.find_element(By.ID, "median").text == "600.00", "model median")
        rows = driver.find_elements(By.CSS_SELECTOR, "#results tbody tr")
        check(len(rows) == 11, f"{len(rows)} result rows")
        shot(driver, args.out, "model")
        rows[4].find_element(By.TAG_NAME, "a").click()   # 700.00, fifth of eleven by score
        no_injection(driver, "result page")
        score = driver.find_element(By.CSS_SELECTOR, "tr[data-field='score'] td").text
        check(score == "700.00", f"result score {score}")
        check("59th percentile of 11 results of this model" in
              driver.find_element(By.ID, "rank-model").text, "rank among the model")
        mine = driver.find_elements(By.CSS_SELECTOR, "svg.chart circle.mine")
        check(len(mine) == 1 and mine[0].get_attribute("data-score") == "700.00", "own mark")
        check(len(driver.find_elements(By.CSS_SELECTOR, "svg.chart circle.mark")) == 10,
              "one mark for each other result")
        check(driver.find_element(By.ID, "against-median").text ==
              "17 % above this model's median (600.00).", "against the median")
        shot(driver, args.out, "result")

        driver.find_element(By.LINK_TEXT, ALPHA).click()
        check(driver.find_elements(By.CSS_SELECTOR, "#results tr.mine"), "highlighted row")
        check("Linux B" in driver.find_element(By.CSS_SELECTOR, "#split-os tr.mine").text,
              "the result's own subgroup")
        shot(driver, args.out, "model-highlight")
        driver.back()

        box = driver.find_element(By.NAME, "ids")
        box.send_keys("000000000000c")   # beta y2's sample result
        box.submit()
        no_injection(driver, "compare page")
        ratios = cells(driver, "#compare td.ratio")
        check(ratios == ["1.00\u00d7", "7.14\u00d7"], f"ratios {ratios}")
        differs = [e.get_attribute("data-field")
                   for e in driver.find_elements(By.CSS_SELECTOR, "#compare tr.differs")]
        check("cpu" in differs and "sarvolin_version" not in differs, f"differences {differs}")
        check(len(driver.find_elements(By.CSS_SELECTOR, "svg.bars rect.bar")) == 2, "bars")
        shot(driver, args.out, "compare")

        # The hostile result itself, and a bad parameter.
        driver.get(base + "/results/000000000000d")
        no_injection(driver, "hostile result page")
        cpu = driver.find_element(By.CSS_SELECTOR, "tr[data-field='cpu'] td").text
        check(cpu == HOSTILE_CPU, f"hostile cpu shown as {cpu!r}")
        shot(driver, args.out, "hostile-result")
        driver.get(base + "/?threads=0")
        check("threads" in driver.find_element(By.CSS_SELECTOR, "p.error").text, "400 names it")
        shot(driver, args.out, "bad-request")
    finally:
        if driver:
            driver.quit()
        stop_server(process)
        shutil.rmtree(work, ignore_errors=True)
    print("PASS: pages in the browser; screenshots in " + args.out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--server", required=True)
    args = parser.parse_args()
    run(args)


if __name__ == "__main__":
    main()
