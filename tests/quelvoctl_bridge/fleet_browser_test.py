#!/usr/bin/env python3
"""quelvoctl fleet in a real browser (Debian's chromium, headless, through
selenium): a line of 50 plcsim cells put on Debian's mosquitto by one
`bridge --cells`, the line's page shows every cell and a change of one within
1 s; the page is read-only.

  fleet_browser_test.py --bin BUILD/bin --mosquitto /usr/sbin/mosquitto --acl docs/mosquitto.acl --out DIR

Prints one line per check and exits non-zero when one fails; the screenshot
and the logs stay in DIR.
"""
import argparse
import json
import os
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quelvoctl_serve"))
import bridge_test  # noqa: E402  (this folder's broker, cells and checks)
from bridge_test import Broker, Cell, FX5U_FLAG_BITS, START_S, check, wait_until  # noqa: E402
from serve_browser_test import browser  # noqa: E402

CELLS = 50
SHOWN_WITHIN_S = 1.0


def flag_attribute(driver, cell, flag, attribute):
    # In one script: the page may draw the row anew between finding the flag and reading it.
    return driver.execute_script(
        "const f = document.querySelector(arguments[0]); return f ? f.getAttribute(arguments[1]) : null;",
        'tr[data-cell="%s"] .flag[data-flag="%s"]' % (cell, flag), attribute)


def drawn_flag(driver, cell, flag):
    return flag_attribute(driver, cell, flag, "data-value")


def http_status(request):
    try:
        urllib.request.urlopen(request, timeout=5).close()
        return 200
    except urllib.error.HTTPError as error:
        return error.code


def line_page_case(run):
    broker = Broker(run)
    broker.start()
    cells = [Cell(run, "line%02d" % i) for i in range(CELLS)]
    bridge_test.start_line_bridge(run, broker, cells)
    url_file = run.path("fleet.url")
    # A file of an earlier run would name a server long gone.
    if os.path.exists(url_file):
        os.unlink(url_file)
    fleet = run.start(run.quelvoctl(["fleet", "--listen", "127.0.0.1:0", "--url-file", url_file] +
                                    bridge_test.broker_options(run, broker, "viewer")), "fleet.log")
    check("fleet serves its page",
          wait_until(lambda: os.path.exists(url_file) and os.path.getsize(url_file) > 0, START_S))
    with open(url_file) as f:
        url = f.read().strip()
    driver = browser(tempfile.mkdtemp(prefix="quelvo-fleet-chromium-"))
    run.on_stop(driver.quit)
    driver.get(url)
    rows = lambda: len(driver.find_elements(By.CSS_SELECTOR, "tbody tr"))
    shown = wait_until(lambda: rows() == CELLS and all(
        drawn_flag(driver, c.name, "status0") is not None for c in cells), START_S)
    check("the page lists the %d cells" % CELLS, shown, "%d rows" % rows())
    online = driver.find_elements(By.CSS_SELECTOR, '.link[data-state="online"]')
    check("each with its link online", len(online) == CELLS, "%d online" % len(online))
    title = flag_attribute(driver, "line07", "status15", "title")
    check("a flag carries its label", "traffic mode" in (title or ""), title)
    target = cells[7]
    changed_at = time.monotonic()
    target.set_m(FX5U_FLAG_BITS["status15"], 1)
    seen = wait_until(lambda: drawn_flag(driver, target.name, "status15") == "1", SHOWN_WITHIN_S + 2.0, 0.01)
    took = time.monotonic() - changed_at
    check("a change of one cell shows within 1 s", seen and took <= SHOWN_WITHIN_S, "after %.2f s" % took)
    others = [c.name for c in cells if c is not target and drawn_flag(driver, c.name, "status15") != "0"]
    check("and no other cell changes", others == [], str(others))
    driver.save_screenshot(run.path("fleet_line.png"))
    token = url.split("token=", 1)[1]
    base = url.split("?")[0]
    refused = [
        ("the line's page takes no command, even with its token",
         urllib.request.Request(base + "api/command", data=b'{"command":"open-door"}',
                                headers={"X-Quelvo-Token": token, "Content-Type": "application/json"})),
        ("and answers no other host name, as serve's page",
         urllib.request.Request(base, headers={"Host": "evil.example"})),
        # The page above streams with the URL's token; a stream without it holds no place.
        ("and opens no stream without the token, as serve's page", base + "api/events"),
    ]
    for name, request in refused:
        status = http_status(request)
        check(name, status == 403, str(status))
    run.stop(fleet)
    check("fleet stops as a user stops it", fleet.returncode == 0, str(fleet.returncode))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--mosquitto", default="mosquitto")
    parser.add_argument("--acl", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    args.quelvoctl = None
    args.launcher = None
    bridge_test.Run(args).checked(line_page_case, "the test ran")


if __name__ == "__main__":
    main()
